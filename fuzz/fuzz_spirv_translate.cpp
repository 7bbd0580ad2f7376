/* libFuzzer target: the SPIR-V translator over arbitrary words for each
 * stage, with a few specialization values: once with the test translator,
 * which accepts the callbacks whose translation comes later, so types,
 * constants, values and module settings all run (at the entry point's end
 * every constant is looked up as an IR value), and once through the real
 * translator's entry (compute shaders also with robust buffer access).
 *
 * Each run checks that a refused module says why (an error in the log, or
 * memory ran out), that every function of an accepted module passes the IR
 * verifier, and that every block is given back. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cmpbe/spirv/tests/spirv_test_translator.h"
#include "cmpbe/zuno_cmpbe_shader.h"
#include "fuzz/zuno_fuzz_util.h"

namespace {

const uint32_t spec_values[4] = {0, 1, 0xFFFFFFFFu, 0x12345678u};
const cmpbe_spirv_spec_entry spec_entries[5] = {{0, 0, 4}, {1, 4, 4}, {2, 8, 1}, {3, 12, 2}, {4, 8, 8}};
const cmpbe_spirv_specialization spec = {5, 0, spec_entries, sizeof spec_values, spec_values};

void look_up_constants(spirv_test_translator &t)
{
    cmpbep_block *block = t.current_block;
    if (!block)
        return;
    for (uint32_t id = 1; id < t.id_bound; ++id) {
        const uint32_t op = t.ids[id].opcode;
        if ((op >= 41 && op <= 46) || (op >= 48 && op <= 52) || op == 1) {
            (void)spirv_value_of(&t, id, block);
            t.constant_refused = 0; /* a refusal has said why; go on looking */
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 18))
        return 0;
    std::vector<uint32_t> words(size / 4);
    if (!words.empty())
        memcpy(words.data(), data, words.size() * 4);
    static const uint32_t stages[] = {1, 2, 4, 5, 6, 7};
    for (uint32_t stage : stages) {
        cmpbep_allocator allocator;
        cmpbep_allocator_init(&allocator, fuzz_alloc, fuzz_free);
        cmpbep_pool pool;
        if (!cmpbep_pool_init(&pool, 0, &allocator))
            return 0;
        cmpbep_log log;
        if (cmpbep_log_init(&log, &pool, nullptr, nullptr, 0)) {
            cmpbep_shader_request request = {};
            request.alloc = fuzz_alloc;
            request.free = fuzz_free;
            request.stage_kind = stage;
            request.log = &log;
            cmpbep_shader *shader = cmpbep_spirv_new_shader(&request);
            if (shader) {
                bool ok;
                {
                    spirv_test_translator t;
                    spirv_translator_init(&t, shader, "main", &spec);
                    t.at_entry_end = look_up_constants;
                    ok = cmpbep_spirv_parse(&t, words.empty() ? nullptr : words.data(), (uint32_t)words.size());
                }
                if (!ok && !cmpbep_log_error_count(&log) && !allocator.out_of_memory &&
                    !shader->allocator.out_of_memory)
                    abort();
                for (cmpbep_function_cell *c = ok ? shader->module->functions : nullptr; c; c = c->next) {
                    char message[256];
                    if (!cmpbep_ir_verify_function(c->function, message, sizeof message)) {
                        fprintf(stderr, "stage %u, function %s: %s\n", stage, c->function->name, message);
                        abort();
                    }
                }
                cmpbep_shader_destroy(shader);
            }
            /* The real translator: the same rules, and compute shaders once
             * more with robust buffer access. */
            for (uint32_t robust = 0; robust <= (stage == 4 ? 1u : 0u); ++robust) {
                cmpbe_options options;
                cmpbe_options_init(&options);
                options.enable_robustness = robust;
                request.options = &options;
                if (!(shader = cmpbep_spirv_new_shader(&request)))
                    continue;
                const bool ok = cmpbep_spirv_translate(shader, words.empty() ? nullptr : words.data(),
                                                       (uint32_t)words.size(), "main", &spec) == 0;
                if (!ok && !cmpbep_log_error_count(&log) && !allocator.out_of_memory &&
                    !shader->allocator.out_of_memory)
                    abort();
                for (cmpbep_function_cell *c = ok ? shader->module->functions : nullptr; c; c = c->next) {
                    char message[256];
                    if (!cmpbep_ir_verify_function(c->function, message, sizeof message)) {
                        fprintf(stderr, "stage %u, function %s: %s\n", stage, c->function->name, message);
                        abort();
                    }
                }
                cmpbep_shader_destroy(shader);
            }
        }
        cmpbep_pool_free_all(&pool);
        if (fuzz_live_blocks != 0)
            abort();
    }
    return 0;
}
