/* libFuzzer target: IR text through the IR evaluator.
 *
 * Every function of a module the loader accepts is run from its entry
 * with a budget of 256 nodes and no callbacks. The run must not crash or
 * read outside a value; it must give its traversal slot back, and a
 * finished run must hand out views backed by at most their type's bytes.
 * Every block is given back with the shader. */
#include <stdint.h>
#include <stdlib.h>

#include "cmpbe/eval/zuno_cmpbe_eval.h"
#include "cmpbe/ir/zuno_cmpbe_ir.h"
#include "cmpbe/ir_text/zuno_cmpbe_irtext.h"
#include "fuzz/zuno_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 16))
        return 0;
    cmpbep_shader *shader = cmpbep_irtext_load_buffer(data, (uint32_t)size, fuzz_alloc, fuzz_free, nullptr);
    if (!shader)
        return 0;
    for (cmpbep_function_cell *c = shader->module->functions; c; c = c->next) {
        cmpbep_function *function = c->function;
        if (!function->cfg || !function->nodes)
            continue;
        cmpbep_node *results[CMPBEP_EVAL_VIEWS] = {};
        uint32_t not_finished = 0;
        if (!cmpbep_eval_function(shader, shader->arena, function, CMPBEP_EVAL_VIEWS, results, 256, &not_finished,
                                  nullptr, nullptr, nullptr, nullptr))
            break; /* out of memory: the arena is spent */
        if (function->nodes->slots_in_use != 0)
            abort(); /* the run kept its traversal slot */
        if (!not_finished) {
            const uint32_t count = function->result_count < CMPBEP_EVAL_VIEWS ? function->result_count
                                                                               : CMPBEP_EVAL_VIEWS;
            for (uint32_t i = 0; i < count; ++i) {
                const cmpbep_node *r = results[i];
                if (r && r->attrs.constant.bytes > cmpbep_type_size_bytes(r->type))
                    abort();
            }
        }
    }
    cmpbep_shader_destroy(shader);
    if (fuzz_live_blocks != 0)
        abort();
    return 0;
}
