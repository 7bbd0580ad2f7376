/* Attribute bindings and the name queries of programs. */
#include <string.h>

#include "gles/linker/src/zuno_link_instance.h"
#include "gles/src/zuno_gles_priv.h"

/* The linker compares names over this many bytes; a longer binding name is
 * kept as its first this many bytes, so it binds what the linker matches. */
#define GLESP_BINDING_NAME_MAX 1024u

void gles_bind_attrib_location(gles_context *ctx, GLuint program, GLuint index, const GLchar *name)
{
    if (index >= GLES_PROGRAM_VERTEX_ID_LOCATION) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLES_PROGRAM_MSG_INDEX);
        return;
    }
    if (!name) {
        gles_set_error(ctx, GLES_INVALID_VALUE, GLES_PROGRAM_MSG_INPUT_NULL);
        return;
    }
    if (name[0] == '\0')
        return;
    if (strncmp(name, "gl_", 3) == 0) {
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLES_PROGRAM_MSG_RESERVED_PREFIX);
        return;
    }
    char key[GLESP_BINDING_NAME_MAX + 1];
    const size_t n = strnlen(name, GLESP_BINDING_NAME_MAX);
    memcpy(key, name, n);
    key[n] = '\0';
    gles_program_object *p = gles_program_object_lookup(ctx, program, GLES_PROGRAM_KIND_PROGRAM, 1, 0);
    if (!p)
        return;
    pthread_mutex_lock(&p->base.mutex);
    const int status = cutils_dict_insert(&p->program.attrib_bindings, key, (void *)(uintptr_t)index, 1);
    pthread_mutex_unlock(&p->base.mutex);
    gles_object_release(&p->base);
    if (status != 0)
        gles_set_error(ctx, GLES_OUT_OF_MEMORY, GLES_MSG_CPU_MEMORY);
}

/* The location a name has in one of the program's resource tables, or -1
 * (also for resources no stage uses). */
static GLint glesp_table_location(const link_program *linked, uint32_t table_kind, const char *name)
{
    link_resource_table *t = link_summary_table(linked->summary, table_kind);
    const int32_t at = link_symbols_map_index(t->symbols, t->symbol_count, name);
    if (at < 0 || (uint64_t)at >= t->location_count)
        return -1;
    return t->locations[at].location;
}

/* The location of `name` in the first of `tables` that has it, on the
 * program's linked result: -1, with GL_INVALID_OPERATION for a program
 * that is not linked, when there is none. */
static GLint glesp_location_query(gles_context *ctx, GLuint program, const char *name, const uint32_t *tables,
                                  uint32_t table_count, uint32_t needed_slot)
{
    gles_program_object *p = gles_program_object_lookup(ctx, program, GLES_PROGRAM_KIND_PROGRAM, 1, 0);
    if (!p)
        return -1;
    GLint location = -1;
    pthread_mutex_lock(&p->base.mutex);
    const gles_program_link_result *result = p->program.link_result;
    const bool linked = result && result->instance;
    if (linked && name && name[0] != '\0') {
        const link_program *lp = result->instance->program;
        if (needed_slot >= LINK_SLOT_COUNT || (lp->stage_mask & (1u << needed_slot)))
            for (uint32_t i = 0; i < table_count && location < 0; ++i)
                location = glesp_table_location(lp, tables[i], name);
    }
    pthread_mutex_unlock(&p->base.mutex);
    gles_object_release(&p->base);
    if (!linked)
        gles_set_error(ctx, GLES_INVALID_OPERATION, GLES_PROGRAM_MSG_NOT_LINKED);
    return location;
}

GLint gles_get_uniform_location(gles_context *ctx, GLuint program, const GLchar *name)
{
    static const uint32_t tables[] = { LINK_TABLE_SAMPLERS, LINK_TABLE_IMAGES, LINK_TABLE_UNIFORMS };
    return glesp_location_query(ctx, program, name, tables, 3, LINK_SLOT_COUNT);
}

GLint gles_get_attrib_location(gles_context *ctx, GLuint program, const GLchar *name)
{
    static const uint32_t tables[] = { LINK_TABLE_INPUTS };
    return glesp_location_query(ctx, program, name, tables, 1, LINK_SLOT_VERTEX);
}

GLint gles_get_frag_data_location(gles_context *ctx, GLuint program, const GLchar *name)
{
    static const uint32_t tables[] = { LINK_TABLE_OUTPUTS };
    return glesp_location_query(ctx, program, name, tables, 1, LINK_SLOT_FRAGMENT);
}
