/* libFuzzer target: the GLSL ES front end's driver over arbitrary bytes,
 * from the context to the lowered program (entry functions and aggregate
 * lowering included), as glCompileShader reaches it.
 *
 * The first input byte picks the stage (bits 0-2: vertex, fragment,
 * compute, the two tessellation stages, geometry), whether the stage has
 * an entry point (bit 3) and a version line given as a first source string
 * of its own (bits 4-6: none, 100, 300 es, 310 es, 320 es). Each run checks that a shader without a
 * program has errors in its log or ran out of memory, that the log can be
 * read, and that every block is given back. A shader the front end
 * accepts then goes through the compile entry into IR (translation and
 * the IR print, the verifier running after every step in fuzz builds):
 * success or a reported failure, never a crash. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cmpbe/essl/src/zuno_cmpbe_essl_priv.h"
#include "cmpbe/zuno_cmpbe.h"
#include "fuzz/zuno_fuzz_util.h"

/* The same strings through the compile entry, translated and printed. */
static void translate(uint32_t stage, const char *const texts[2], const int32_t lengths[2])
{
    static const uint32_t api_stages[8] = {0, CMPBE_API_STAGE_VERTEX, CMPBE_API_STAGE_FRAGMENT, 0,
                                           CMPBE_API_STAGE_COMPUTE, CMPBE_API_STAGE_TESS_CONTROL,
                                           CMPBE_API_STAGE_TESS_EVALUATION, CMPBE_API_STAGE_GEOMETRY};
    if (stage >= 8 || !api_stages[stage])
        return;
    cmpbe_compile_context context;
    memset(&context, 0, sizeof(context));
    context.alloc = fuzz_alloc;
    context.free = fuzz_free;
    context.plain_ir_text = 1;
    cmpbe_stage_input input;
    memset(&input, 0, sizeof(input));
    input.string_count = 2;
    input.string_lengths = lengths;
    cmpbe_compile_result *results = nullptr;
    const int status = cmpbe_compile_shader(&context, texts, 0, &input, api_stages[stage], CMPBE_COMPILE_FRONT_END, 0,
                                            nullptr, &results);
    if (status != 0 && status != 2 && status != 3)
        abort();
    if (status == 0 && (!results || !results->binary))
        abort(); /* success hands back the printed IR */
    if (status == 3 && (!results || !results->error_count))
        abort(); /* a refused stage says why */
    cmpbe_free_compile_results(results);
    if (fuzz_live_blocks != 0)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > (1u << 20))
        return 0;
    static const uint32_t stages[8] = {
        CMPBEP_STAGE_VERTEX,    CMPBEP_STAGE_FRAGMENT,  CMPBEP_STAGE_COMPUTE, CMPBEP_STAGE_TESS_CONTROL,
        CMPBEP_STAGE_TESS_EVAL, CMPBEP_STAGE_GEOMETRY, CMPBEP_STAGE_VERTEX,  CMPBEP_STAGE_FRAGMENT,
    };
    static const char *const versions[8] = {"", "#version 100\n", "#version 300 es\n", "#version 310 es\n",
                                            "#version 320 es\n", "", "", ""};
    const uint8_t mode = data[0];
    const char *texts[2] = {versions[(mode >> 4) & 7], reinterpret_cast<const char *>(data + 1)};
    const int32_t lengths[2] = {(int32_t)strlen(texts[0]), (int32_t)(size - 1)};

    cmpbep_allocator allocator;
    cmpbep_allocator_init(&allocator, fuzz_alloc, fuzz_free);
    cmpbep_pool pool;
    if (!cmpbep_pool_init(&pool, 0, &allocator))
        return 0;
    cmpbe_options options;
    cmpbe_options_init(&options);
    cmpbep_log log;
    cmpbep_shader_desc *stage = cmpbep_shader_desc_new(&pool, stages[mode & 7], &options);
    if (stage)
        stage->entry_point = (mode & 8) ? 0 : 1;
    cmpbep_essl_context *ctx =
        stage ? cmpbep_essl_context_new(&pool, stage, &log, texts, lengths, 2, nullptr, 0) : nullptr;
    int accepted = 0;
    if (ctx) {
        const cmpbep_essl_program *program = cmpbep_essl_compile(ctx);
        accepted = program && !cmpbep_log_error_count(&log) && stage && stage->entry_point;
        if (!program && !cmpbep_log_error_count(&log) && !allocator.out_of_memory)
            abort(); /* an invalid shader must say why */
        char *copy = static_cast<char *>(malloc(cmpbep_log_get_length(&log)));
        if (!copy || cmpbep_log_copy_text(&log, copy, cmpbep_log_get_length(&log)) + 1 != cmpbep_log_get_length(&log))
            abort();
        free(copy);
        cmpbep_essl_context_release(ctx);
    }
    cmpbep_pool_free_all(&pool);
    if (fuzz_live_blocks != 0)
        abort();
    if (accepted)
        translate(stages[mode & 7], texts, lengths);
    return 0;
}
