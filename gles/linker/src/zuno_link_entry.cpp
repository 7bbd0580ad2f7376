/* The program link entry: what glLinkProgram and the program-binary path
 * call with a filled link input. It decides how the stages get their code,
 * runs the link driver and hands out the linked program. */
#include <string.h>

#include "gles/linker/src/zuno_link_program.h"

/* Stage sets compiled as one program at link time; every other set is
 * compiled stage by stage. */
static int linkp_is_whole_mask(uint8_t mask)
{
    static const uint8_t whole[] = { 14, 18, 30, 34, 46, 50, 62 };
    for (uint8_t m : whole)
        if (m == mask)
            return 1;
    return 0;
}

static int linkp_deferred_ready(const link_program_input *input)
{
    for (const link_shader *shader : input->slots)
        if (shader && (!shader->deferred || shader->compile_status != 1 || (!shader->ir && !shader->source)))
            return 0;
    return 1;
}

/* Compiles each stage that still lacks a container (or holds deferred IR,
 * or a container from the cache that a stage-by-stage link must not use).
 * A source that does not compile ends the link with its message. */
static int linkp_compile_stages(cctx_context *ctx, link_program_input *input, const cutils_dict *bindings,
                                const link_cache_callbacks *cache)
{
    for (link_shader *shader : input->slots) {
        if (!shader || (shader->binary && !shader->ir && !shader->binary_from_cache))
            continue;
        const int status = link_shader_compile_request(ctx, shader, bindings, cache, 1);
        if (status != 0)
            return status;
        if (!shader->binary || shader->compile_status != 1) {
            size_t n = (size_t)shader->info_log_length;
            while (n && shader->info_log[n - 1] == '\n')
                --n;
            if (n)
                link_log_append_line(&input->log, shader->info_log, n);
            else
                link_log_add(&input->log, "L0001", "Shader compilation failed");
            return 3;
        }
    }
    return 0;
}

int link_program_link(cctx_context *ctx, link_program_input *input, link_program **program,
                      const link_cache_callbacks *cache)
{
    input->cache_hit = 0;
    input->link_status = 0;
    *program = nullptr;
    memset(input->kept_binaries, 0, sizeof(input->kept_binaries));
    memset(input->kept_binary_sizes, 0, sizeof(input->kept_binary_sizes));
    const uint8_t mask = (uint8_t)(input->stage_mask & ((1u << LINK_SLOT_COUNT) - 1u));
    if (mask == 0)
        return 0;
    for (const link_shader *shader : input->slots)
        if (shader && shader->compile_status == 0)
            return 0;

    const uint8_t graphics_stages = (1u << LINK_SLOT_TESS_CONTROL) | (1u << LINK_SLOT_TESS_EVALUATION) |
                                    (1u << LINK_SLOT_GEOMETRY);
    const cutils_dict *bindings = nullptr;
    const link_xfb_request *varyings = nullptr;
    if (mask & (1u << LINK_SLOT_VERTEX)) {
        bindings = input->attrib_bindings;
        varyings = input->xfb_varyings;
    } else if (mask & graphics_stages) {
        varyings = input->xfb_varyings;
    }

    link_log_clear(&input->log);
    link_program *linked = link_program_create(ctx, mask);
    if (!linked)
        return 2;
    const link_shader *vertex = input->slots[LINK_SLOT_VERTEX];
    const uint8_t force_one_view = vertex ? vertex->force_one_view : 0;

    int status;
    if (linkp_deferred_ready(input) && linkp_is_whole_mask(mask))
        status = link_program_compile_whole(ctx, input);
    else
        status = linkp_compile_stages(ctx, input, bindings, cache);

    const void *containers[LINK_SLOT_COUNT] = {};
    uint64_t sizes[LINK_SLOT_COUNT] = {};
    if (status == 0) {
        for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s)
            if (input->slots[s])
                containers[s] = link_shader_get_binary(input->slots[s], &sizes[s]);
        status = link_program_link_driver(ctx, linked, mask, containers, sizes, bindings, varyings, input->limits,
                                          &input->log, force_one_view);
    }
    if (status != 0) {
        link_program_release(linked);
        return status;
    }
    if (input->keep_binaries)
        for (uint32_t s = 0; s < LINK_SLOT_COUNT; ++s) {
            input->kept_binaries[s] = containers[s];
            input->kept_binary_sizes[s] = sizes[s];
        }
    *program = linked;
    input->link_status = 1;
    return 0;
}
