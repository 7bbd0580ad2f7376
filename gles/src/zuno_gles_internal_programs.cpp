/* The GLES internal programs by kind. Their GLSL ES sources live in
 * gles/internal, one file per kind, and are built into the library as
 * text: a kind's program is compiled and linked from it at its first
 * request on a common context and kept by the frame manager's program store
 * (keys with the store's foreign bit), whose mutex makes every kind one
 * build however many contexts ask at once. A context's instances sit in a
 * program cache of its own, so a repeated request is one lookup without a
 * lock. Kinds whose sources are not written yet refuse their requests. */
#include "gles/src/zuno_gles_internal_programs.h"

#include <string.h>

#include "cdbg/zuno_cdbg.h"
#include "gles/linker/src/zuno_link_instance.h"
#include "gles/src/zuno_gles_priv.h"

namespace {

struct source_table {
    const char *text[GLES_INTERNAL_PROGRAMS];

    constexpr source_table() : text{}
    {
#define GLES_INTERNAL_SOURCE(kind, source) text[kind] = source;
#include "gles/internal/zuno_gles_internal_sources.inc"
#undef GLES_INTERNAL_SOURCE
    }
};

constexpr source_table SOURCES;

uint32_t stage_of(uint32_t kind)
{
    return kind >= GLES_INTERNAL_KIND_MIPMAP_FIRST && kind <= GLES_INTERNAL_KIND_MIPMAP_LAST ? LINK_SHADER_FRAGMENT
                                                                                             : LINK_SHADER_COMPUTE;
}

} // namespace

int gles_internal_programs_init(gles_context *ctx)
{
    memset(ctx->internal_uniforms, 0, sizeof(ctx->internal_uniforms));
    return cframe_program_cache_init(ctx->cctx, &ctx->internal_programs);
}

void gles_internal_programs_release(gles_context *ctx)
{
    cframe_program_cache_term(&ctx->internal_programs);
}

link_program_instance *gles_internal_program_get(gles_context *ctx, uint32_t kind)
{
    const char *source = kind < GLES_INTERNAL_PROGRAMS ? SOURCES.text[kind] : nullptr;
    link_program_instance *instance =
        source ? cframe_program_cache_get(&ctx->internal_programs, CFRAME_PROGRAM_KEY_FOREIGN | kind, stage_of(kind),
                                          source)
               : nullptr;
    if (!instance) {
        cdbg_print_module_info("OPENGLES", " the internal program of kind %u is not available\n", kind);
        gles_set_error_from_result(ctx, 2);
    }
    return instance;
}

link_program_instance *gles_program_build_from_source(cctx_context *cctx, const char *const *source,
                                                      const int32_t *lengths, int32_t count, uint32_t stage)
{
    link_program *program = cframe_program_build(cctx, stage, count, source, lengths);
    if (!program)
        return nullptr;
    link_program_instance *instance = nullptr;
    if (link_program_instance_create(cctx, program, &instance) != 0)
        instance = nullptr;
    link_program_release(program); /* the instance holds its own */
    return instance;
}
