/* libFuzzer target: IR text through lir2llvm into LLVM's verifier, first
 * as it stands, then after the late segment of its back end.
 *
 * Every module the loader accepts and the verifier passes with all its
 * rules is translated. A translation that succeeds must give a module
 * LLVM's verifier accepts; one that fails must say why in the compile log.
 * Through the late segment (normalisation, address allocation, the variant
 * passes), every pass must keep every verifier rule; a pass may refuse the
 * module, which ends that run. Either way every block is given back. The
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

namespace {

bool module_verifies(cmpbep_module *module)
{
    for (cmpbep_function_cell *c = module->functions; c; c = c->next) {
        char rule[256];
        if (!cmpbep_ir_verify_function_rules(c->function, CMPBEP_VERIFY_ALL, rule, sizeof(rule)))
            return false;
    }
    return true;
}

/* The late segment's passes before lir2llvm, as the pipeline runs them;
 * false when one refused. */
bool run_late_segment(cmpbep_pass_context *ctx)
{
    const cmpbe_options *options = cmpbep_shader_get_options(ctx->shader);
    const uint32_t level = options ? options->optimization_level : 0;
    const cmpbe_pipeline_entry *segment = ctx->shader->source_language == CMPBEP_BACKEND_SPIRV
                                              ? cmpbep_spirv_pipeline_late()
                                              : cmpbep_gles_pipeline_late();
    for (const cmpbe_pipeline_entry *e = segment; e->pass && e->pass != &cmpbep_pass_lir2llvm; ++e) {
        if (e->min_level > level)
            continue;
        if (e->condition && !e->condition(ctx, e->pass)) {
            ++ctx->pass_counter;
            continue;
        }
        if (!cmpbep_pass_run(ctx, e->pass))
            return false;
        if (!module_verifies(ctx->module))
            abort(); /* a late pass broke IR the verifier accepted */
    }
    return true;
}

/* One load of the input, translated after the late segment or without it. */
void translate(const uint8_t *data, size_t size, bool late)
{
    cmpbep_shader *shader = cmpbep_irtext_load_buffer(data, (uint32_t)size, fuzz_alloc, fuzz_free, nullptr);
    if (!shader)
        return;
    /* The translator's input is IR that keeps every verifier rule: the
     * pipelines check it after each step. The loader applies only the
     * structural and dominance rules, so ill-typed text stops here. */
    if (!module_verifies(shader->module)) {
        cmpbep_shader_destroy(shader);
        return;
    }
    cmpbep_log log{};
    if (!cmpbep_log_init(&log, shader->arena, nullptr, nullptr, 0))
        abort();
    shader->log = &log;
    cmpbep_pass_context ctx{};
    ctx.shader = shader;
    ctx.module = shader->module;
    ctx.pass_counter = 1;
    if (!late || run_late_segment(&ctx)) {
        if (cmpbep_run_lir2llvm(&ctx)) {
            if (!shader->llvm_module || llvm::verifyModule(*static_cast<llvm::Module *>(shader->llvm_module)))
                abort(); /* a translation that LLVM refuses */
        } else if (cmpbep_log_get_length(&log) == 0) {
            abort(); /* a refusal without a message */
        }
    }
    shader->log = nullptr;
    cmpbep_shader_destroy(shader);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 16))
        return 0;
    translate(data, size, false);
    translate(data, size, true);
    if (fuzz_live_blocks != 0)
        abort();
    return 0;
}
