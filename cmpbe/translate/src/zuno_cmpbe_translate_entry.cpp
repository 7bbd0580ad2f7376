/* The entry of the GLSL ES to IR translation. */
#include "cmpbe/translate/zuno_cmpbe_translate.h"

// Reports an internal error under the entry's own name in the log and returns 0, without reading
// or changing the arena, types, stage, program or shader.
int cmpbep_essl2ir_translate(cmpbep_pool *arena, cmpbep_log *log, cmpbep_essl_type_cache *types,
                             cmpbep_shader_desc *stage, cmpbep_essl_program *program, cmpbep_shader *shader)
{
    (void)arena;
    (void)types;
    (void)stage;
    (void)program;
    (void)shader;
    cmpbep_log_report(log, CMPBEP_LOG_KIND_INTERNAL, 0, "'%s' is not available: GLSL ES cannot be translated yet",
                      "cmpbep_essl2ir_translate");
    return 0;
}
