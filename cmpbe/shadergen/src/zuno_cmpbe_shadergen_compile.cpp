/* The compile step every generated shader ends with. */
#include <string.h>

#include "cmpbe/passes/zuno_cmpbe_pipeline.h"
#include "cmpbe/shadergen/src/zuno_cmpbe_shadergen_priv.h"
#include "cmpbe/zuno_cmpbe_shader.h"

// Compiles a generated shader into container words, provides its log and runs a generator on a
// short-lived arena. The compile writes into a bitstream set up on the arena, then copies the
// result into memory from the arena's underlying allocator. That copy lets the words outlive the
// arena, which the wrapper frees before returning them. The shader is consumed whether or not the
// compile succeeds.
void *cmpbep_shadergen_compile(cmpbep_pool *arena, cmpbep_shader *shader, uint32_t *size_out)
{
    if (size_out)
        *size_out = 0;
    cmpbep_allocator *allocator = cmpbep_pool_get_allocator(arena);
    cmpbep_bitstream stream;
    void *words = nullptr;
    if (cmpbep_bitstream_init(&stream, arena)) {
        cmpbep_module_compile_request request{};
        request.output = &stream;
        request.mode = CMPBEP_COMPILE_FULL;
        cmpbep_module_output *out = cmpbep_compile_module(shader, &request);
        /* A failed compile hands back nothing, whatever the stream holds. */
        const uint64_t bytes = cmpbep_bitstream_word_count(&stream) * 4u;
        // An empty stream counts as a failure, and the upper bound keeps the narrowing casts below
        // from cutting the size short.
        if (out && out->status == 0 && bytes && bytes <= UINT32_MAX) {
            words = allocator->alloc((uint32_t)bytes);
            if (words) {
                memcpy(words, cmpbep_bitstream_words(&stream), bytes);
                if (size_out)
                    *size_out = (uint32_t)bytes;
            }
        }
        cmpbep_module_output_free(out);
    }
    cmpbep_shader_destroy(shader);
    return words;
}

cmpbep_log *cmpbep_shadergen_log(cmpbep_pool *arena)
{
    cmpbep_log *log = arena ? static_cast<cmpbep_log *>(cmpbep_pool_alloc(arena, sizeof(cmpbep_log))) : nullptr;
    return log && cmpbep_log_init(log, arena, nullptr, nullptr, 0) ? log : nullptr;
}

void *cmpbep_shadergen_on_arena(cmpbe_alloc_fn alloc, cmpbe_free_fn free_fn, uint32_t *size_out,
                                void *(*generate)(cmpbep_pool *arena, const void *input, uint32_t *size_out,
                                                  uint32_t hw_rev),
                                const void *input, uint32_t hw_rev)
{
    // Cleared before the argument checks, so a refused call also reports size 0.
    if (size_out)
        *size_out = 0;
    if (!alloc || !free_fn || !input)
        return nullptr;
    cmpbep_allocator allocator;
    // The pool is given this local's address, so the allocator has to stay in scope until the pool
    // is freed.
    cmpbep_allocator_init(&allocator, alloc, free_fn);
    cmpbep_pool arena;
    if (!cmpbep_pool_init(&arena, 0, &allocator))
        return nullptr;
    void *words = generate(&arena, input, size_out, hw_rev);
    cmpbep_pool_free_all(&arena);
    return words;
}
