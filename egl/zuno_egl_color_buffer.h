/* Colour buffers and the colour-buffer format table: the 142 named formats
 * that configs, window systems and tools use to name a colour-buffer format. */
#ifndef ZUNO_EGL_COLOR_BUFFER_H
#define ZUNO_EGL_COLOR_BUFFER_H

#include <stdint.h>

#include "cutils/zuno_cutils_defs.h"

/* One row of the format table. */
struct eglp_color_buffer_format_row {
    uint64_t format;
    char name[128];
    int32_t supported;
    int32_t renderable;
};
static_assert(sizeof(eglp_color_buffer_format_row) == 144, "format table row");

enum { EGLP_COLOR_BUFFER_FORMAT_COUNT = 142 };

/* The table (flags filled on first use) and its row count; either output may
 * be null. */
ZUNO_EXPORT void eglp_get_color_buffer_format_table(const eglp_color_buffer_format_row **rows,
                                                    uint32_t *count);
/* Name of the first row with `format`, else "EGL_COLOR_BUFFER_FORMAT_INVALID". */
ZUNO_EXPORT const char *eglp_color_buffer_format_to_string(uint64_t format);
/* Format of the row named exactly `name`, else 0. */
ZUNO_EXPORT uint64_t eglp_string_to_color_buffer_format(const char *name);
/* The two flags of the row named `name` (outputs may be null): 0 when found,
 * non-zero (nothing written) for an unknown name. */
ZUNO_EXPORT int eglp_get_color_buffer_format_supported(const char *name, int32_t *supported,
                                                       int32_t *renderable);

/* Format queries. */
ZUNO_EXPORT int egl_color_buffer_validate_format(uint64_t format);
ZUNO_EXPORT int egl_color_buffer_validate_render_target(uint64_t format);
ZUNO_EXPORT int egl_color_buffer_format_needs_y_inversion(uint64_t format);
ZUNO_EXPORT uint32_t egl_color_buffer_format_get_planes(uint64_t format);
/* Bytes per pixel of a supported non-YUV format (compressed layouts in their
 * linear form); 0 otherwise. */
ZUNO_EXPORT uint32_t egl_color_buffer_rgb_format_get_bpp(uint64_t format);
/* {Y, U, V, A} bit sizes of a YUV table format (L8: all 0); returns the Y
 * size, or -1 with all sizes 0 for a format the table does not list. */
ZUNO_EXPORT int32_t egl_color_buffer_get_yuva_comp_sizes(uint64_t format, uint32_t sizes[4]);

#endif
