/* libFuzzer target: blend states through the blend shader generator.
 *
 * The input is a blend_shader_state (shorter inputs are zero-filled). The
 * standalone build must give IR that verifies, or null for a refused
 * state; the inline build into that module must agree. Every block is
 * given back. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cmpbe/shadergen/zuno_cmpbe_shadergen.h"
#include "cmpbe/zuno_cmpbe_shader.h"
#include "fuzz/zuno_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    blend_shader_state state;
    memset(&state, 0, sizeof(state));
    memcpy(&state, data, size < sizeof(state) ? size : sizeof(state));
    cmpbep_allocator allocator;
    cmpbep_allocator_init(&allocator, fuzz_alloc, fuzz_free);
    cmpbep_pool pool;
    cmpbep_log log;
    if (!cmpbep_pool_init(&pool, 0, &allocator) || !cmpbep_log_init(&log, &pool, nullptr, nullptr, 0))
        abort();
    cmpbep_shader *shader = cmpbep_blend_build_shader(&state, 0, fuzz_alloc, fuzz_free, &log);
    if (shader) {
        char rule[256];
        for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next)
            if (c->function->cfg && !cmpbep_ir_verify_function(c->function, rule, sizeof(rule)))
                abort();
        cmpbep_function *inline_fn = cmpbep_blend_build_inline(shader, &state, shader->arena);
        if (!inline_fn || !cmpbep_ir_verify_function(inline_fn, rule, sizeof(rule)))
            abort(); /* the inline entry refused what the standalone one built */
        cmpbep_shader_destroy(shader);
    }
    cmpbep_pool_free_all(&pool);
    if (fuzz_live_blocks != 0)
        abort();
    return 0;
}
