/* The entry-point name table, the proc table that eglGetProcAddress bisects,
 * and the two per-API operations tables. */
#include <string.h>

#include "gles/src/zuno_gles_priv.h"

/* One string per entry point, shared by the name table and the proc table. */
#define GLES_ENTRY(name, ...) static const char glesp_name_##name[] = #name;
#include "gles/src/zuno_gles_entry_points.def"
#undef GLES_ENTRY

static const char *const glesp_entrypoint_names[GLES_ENTRYPOINT_COUNT + 1] = {
    nullptr,
#define GLES_ENTRY(name, ...) glesp_name_##name,
#include "gles/src/zuno_gles_entry_points.def"
#undef GLES_ENTRY
};

static const gles_proc_entry glesp_proc_table[GLES_ENTRYPOINT_COUNT] = {
#define GLES_ENTRY(name, ...) \
    { glesp_name_##name, sizeof(glesp_name_##name) - 1, reinterpret_cast<gles_proc>(&name) },
#include "gles/src/zuno_gles_entry_points.def"
#undef GLES_ENTRY
};

const char *gles_get_entrypoint_name(uint32_t id)
{
    return glesp_entrypoint_names[id];
}

const gles_proc_entry *glesp_get_proc_table(void)
{
    return glesp_proc_table;
}

uint32_t glesp_get_proc_table_size(void)
{
    return GLES_ENTRYPOINT_COUNT;
}

/* Bisection over the byte-sorted rows; comparing the row's terminating NUL
 * too makes only the exact name match (not a prefix, not a longer name). */
gles_proc gles_get_proc_address(const char *name)
{
    if (name == nullptr)
        return nullptr;
    int64_t low = 0;
    int64_t high = GLES_ENTRYPOINT_COUNT - 1;
    while (low <= high) {
        int64_t middle = low + (high - low) / 2;
        const gles_proc_entry *row = &glesp_proc_table[middle];
        int order = strncmp(name, row->name, (size_t)row->name_length + 1);
        if (order == 0)
            return row->function;
        if (order < 0)
            high = middle - 1;
        else
            low = middle + 1;
    }
    return nullptr;
}

static const gles_api_ops glesp_es1_api_ops = {
    gles1_active_texture, gles1_disable,      gles1_enable,     gles1_get_booleanv,
    gles1_get_floatv,     gles1_get_integerv, gles1_get_pointerv, gles1_get_pointerv,
    gles1_get_string,     gles1_hint,         gles1_is_enabled,
};

static const gles_api_ops glesp_es2_api_ops = {
    gles2_active_texture, gles2_disable,      gles2_enable,      gles2_get_booleanv,
    gles2_get_floatv,     gles2_get_integerv, gles_get_pointerv, gles_get_pointerv,
    gles2_get_string,     gles2_hint,         gles2_is_enabled,
};

const gles_api_ops *glesp_get_es1_api_ops(void)
{
    return &glesp_es1_api_ops;
}

const gles_api_ops *glesp_get_es2_api_ops(void)
{
    return &glesp_es2_api_ops;
}
