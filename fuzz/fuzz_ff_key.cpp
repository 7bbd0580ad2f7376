/* libFuzzer target: fixed-function fragment keys through the generator.
 *
 * The input is a fragment key (shorter inputs are zero-filled): the build
 * gives IR that verifies, or null for a malformed key, and a key compares
 * equal to itself. Every block is given back. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cmpbe/shadergen/zuno_cmpbe_shadergen.h"
#include "cmpbe/zuno_cmpbe_shader.h"
#include "fuzz/zuno_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    cmpbe_shadergen_fragment_state key;
    memset(&key, 0, sizeof(key));
    memcpy(&key, data, size < sizeof(key) ? size : sizeof(key));
    if (!fragment_shadergen_equal(&key, &key))
        abort();
    cmpbep_allocator allocator;
    cmpbep_allocator_init(&allocator, fuzz_alloc, fuzz_free);
    cmpbep_pool pool;
    cmpbep_log log;
    if (!cmpbep_pool_init(&pool, 0, &allocator) || !cmpbep_log_init(&log, &pool, nullptr, nullptr, 0))
        abort();
    cmpbep_shader *shader = cmpbep_ff_build_shader(&key, 0, fuzz_alloc, fuzz_free, &log);
    if (shader) {
        char rule[256];
        for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next)
            if (c->function->cfg && !cmpbep_ir_verify_function(c->function, rule, sizeof(rule)))
                abort();
        cmpbep_shader_destroy(shader);
    }
    cmpbep_pool_free_all(&pool);
    if (fuzz_live_blocks != 0)
        abort();
    return 0;
}
