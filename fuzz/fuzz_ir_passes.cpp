/* libFuzzer target: IR text through the GLES pipeline's passes.
 *
 * A module the loader and every rule of the verifier accept runs through
 * the GLES early and late segments in order, as the pipeline runs them
 * (levels and conditions), up to the hand-over to LLVM; every function
 * must keep every verifier rule after each pass. A pass may refuse the
 * module (that ends the run); it must not crash, leave broken IR or keep
 * a block once the shader is gone. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cmpbe/ir/zuno_cmpbe_ir.h"
#include "cmpbe/ir_text/zuno_cmpbe_irtext.h"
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

/* Runs the segment's passes before the hand-over; false when one refused. */
bool run_segment(cmpbep_pass_context *ctx, const cmpbe_pipeline_entry *segment, uint32_t level)
{
    for (const cmpbe_pipeline_entry *e = segment; e->pass; ++e) {
        if (e->pass == &cmpbep_pass_lir2llvm)
            return true;
        if (e->min_level > level)
            continue;
        if (e->condition && !e->condition(ctx, e->pass)) {
            ++ctx->pass_counter;
            continue;
        }
        if (!cmpbep_pass_run(ctx, e->pass))
            return false;
        if (!module_verifies(ctx->module))
            abort(); /* a pass broke IR the verifier accepted */
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 16))
        return 0;
    cmpbep_shader *shader = cmpbep_irtext_load_buffer(data, (uint32_t)size, fuzz_alloc, fuzz_free, nullptr);
    if (!shader)
        return 0;
    if (module_verifies(shader->module)) {
        const cmpbe_options *options = cmpbep_shader_get_options(shader);
        const uint32_t level = options ? options->optimization_level : 0;
        cmpbep_pass_context ctx{};
        ctx.shader = shader;
        ctx.module = shader->module;
        ctx.pass_counter = 1;
        if (run_segment(&ctx, cmpbep_gles_pipeline_early(), level))
            run_segment(&ctx, cmpbep_gles_pipeline_late(), level);
    }
    cmpbep_shader_destroy(shader);
    if (fuzz_live_blocks != 0)
        abort();
    return 0;
}
