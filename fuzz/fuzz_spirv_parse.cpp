/* libFuzzer target: the SPIR-V parser over arbitrary words, driven by the
 * mock translator for each stage with the entry point "main".
 *
 * Each run checks that a refused module says why (an error in the log, or
 * memory ran out), that nothing the parse took outlives it, and that every
 * block is given back. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cmpbe/spirv/tests/spirv_mock_translator.h"
#include "fuzz/zuno_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    /* A copy of exactly the whole words, so reads past them are caught. */
    std::vector<uint32_t> words(size / 4);
    if (!words.empty())
        memcpy(words.data(), data, words.size() * 4);
    static const uint32_t stages[] = { 1, 2, 4, 5, 6, 7 };
    for (uint32_t stage : stages) {
        cmpbep_allocator allocator;
        cmpbep_allocator_init(&allocator, fuzz_alloc, fuzz_free);
        cmpbep_pool pool;
        if (!cmpbep_pool_init(&pool, 0, &allocator))
            return 0;
        cmpbep_log log;
        if (cmpbep_log_init(&log, &pool, nullptr, nullptr, 0)) {
            spirv_mock_translator t;
            t.recording = false;
            spirv_parser_init(&t, &pool, "main", &log, stage, 0);
            bool ok = cmpbep_spirv_parse(&t, words.empty() ? nullptr : words.data(), (uint32_t)words.size());
            if (!ok && !cmpbep_log_error_count(&log) && !allocator.out_of_memory)
                abort(); /* the mock refuses nothing: a refusal must say why */
            if (t.ids != nullptr || t.parse_pool != nullptr)
                abort();
            spirv_parser_destroy(&t);
        }
        cmpbep_pool_free_all(&pool);
        if (fuzz_live_blocks != 0)
            abort();
    }
    return 0;
}
