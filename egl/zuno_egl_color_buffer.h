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

struct eglp_display;
struct egl_color_buffer;

/* The external plane descriptor of the wrap operations: offsets, strides,
 * file descriptors and import types of up to four planes (type 0: no
 * memory; 2: a dma-buf; others go to the kernel import unchanged). */
struct egl_color_buffer_planes {
    int32_t offsets[4];
    int32_t strides[4];
    int32_t fds[4];
    int32_t import_types[4];
};
static_assert(sizeof(egl_color_buffer_planes) == 64, "plane descriptor");

struct egl_color_buffer_rect {
    int32_t x, y, width, height;
};

typedef void (*egl_color_buffer_teardown_fn)(egl_color_buffer *buffer);

/* Creation; null on failure. `config` may be null. */
ZUNO_EXPORT egl_color_buffer *egl_color_buffer_new(eglp_display *display, uint64_t format, uint32_t width,
                                                   uint32_t height, void *config, uint32_t y_inversion,
                                                   uint32_t secure, uint32_t kernel_memory,
                                                   egl_color_buffer_teardown_fn teardown_hook);
ZUNO_EXPORT egl_color_buffer *egl_color_buffer_wrap_external_planar(
    eglp_display *display, const egl_color_buffer_planes *planes, uint32_t width, uint32_t height,
    void *config, uint64_t format, uint32_t y_inversion, uint32_t secure, uint32_t external_layout,
    uint32_t aux, egl_color_buffer_teardown_fn teardown_hook);
ZUNO_EXPORT egl_color_buffer *egl_color_buffer_wrap_external(
    eglp_display *display, int32_t import_type, const int32_t *fd, int32_t offset, int32_t stride,
    uint32_t width, uint32_t height, void *config, uint64_t format, uint32_t y_inversion,
    uint32_t secure, uint32_t aux, egl_color_buffer_teardown_fn teardown_hook);
ZUNO_EXPORT egl_color_buffer *egl_color_buffer_retain(egl_color_buffer *buffer);
/* Null does nothing; the last release tears the buffer down. */
ZUNO_EXPORT void egl_color_buffer_release(egl_color_buffer *buffer);

/* Queries. */
ZUNO_EXPORT uint32_t egl_color_buffer_get_width(egl_color_buffer *buffer);
ZUNO_EXPORT uint32_t egl_color_buffer_get_height(egl_color_buffer *buffer);
ZUNO_EXPORT uint64_t egl_color_buffer_get_format(egl_color_buffer *buffer);
ZUNO_EXPORT uint32_t egl_color_buffer_get_num_planes(egl_color_buffer *buffer);
ZUNO_EXPORT uint32_t egl_color_buffer_get_line_stride(egl_color_buffer *buffer, uint32_t plane);
/* Null while unmapped. */
ZUNO_EXPORT void *egl_color_buffer_get_mapped_address(egl_color_buffer *buffer, uint32_t plane);
ZUNO_EXPORT uint32_t egl_color_buffer_get_y_inversion(egl_color_buffer *buffer);
ZUNO_EXPORT uint32_t egl_color_buffer_is_secure(egl_color_buffer *buffer);
ZUNO_EXPORT void egl_color_buffer_get_plane_dims(egl_color_buffer *buffer, uint32_t plane, uint32_t *width,
                                                 uint32_t *height);
ZUNO_EXPORT uint32_t egl_color_buffer_get_age(egl_color_buffer *buffer);
ZUNO_EXPORT void egl_color_buffer_set_age(egl_color_buffer *buffer, uint32_t age);
ZUNO_EXPORT uint32_t egl_color_buffer_increment_age(egl_color_buffer *buffer);
ZUNO_EXPORT void egl_color_buffer_get_crop_rectangle(egl_color_buffer *buffer, egl_color_buffer_rect *rect);
ZUNO_EXPORT void egl_color_buffer_set_crop_rectangle(egl_color_buffer *buffer, const egl_color_buffer_rect *rect);

/* Properties (keys 1 to 8; a key never set reads 0, key 7 reads -1 from
 * creation). set: 1, or 0 when the store fails. */
ZUNO_EXPORT int egl_color_buffer_user_property_enabled(uint32_t key);
ZUNO_EXPORT int egl_color_buffer_user_property_set(egl_color_buffer *buffer, uint32_t key, uintptr_t value);
ZUNO_EXPORT void egl_color_buffer_user_property_get(egl_color_buffer *buffer, uint32_t key, uintptr_t *value);
ZUNO_EXPORT int32_t egl_color_buffer_get_early_display(egl_color_buffer *buffer);
ZUNO_EXPORT int egl_color_buffer_set_early_display(egl_color_buffer *buffer, int32_t value);
ZUNO_EXPORT int32_t egl_color_buffer_get_rotation(egl_color_buffer *buffer);
ZUNO_EXPORT int egl_color_buffer_set_rotation(egl_color_buffer *buffer, int32_t degrees);
ZUNO_EXPORT int32_t egl_color_buffer_get_fence(egl_color_buffer *buffer);
ZUNO_EXPORT int egl_color_buffer_set_fence(egl_color_buffer *buffer, int32_t fd);
ZUNO_EXPORT int32_t egl_color_buffer_get_non_thread_safe(egl_color_buffer *buffer);
ZUNO_EXPORT int egl_color_buffer_set_non_thread_safe(egl_color_buffer *buffer, int32_t value);

/* CPU access: map gives EGL_SUCCESS or EGL_BAD_ALLOC (nothing left mapped). */
ZUNO_EXPORT int32_t egl_color_buffer_map(egl_color_buffer *buffer);
ZUNO_EXPORT void egl_color_buffer_unmap(egl_color_buffer *buffer);
ZUNO_EXPORT void egl_color_buffer_flush_mapping_to_cpu(egl_color_buffer *buffer);
ZUNO_EXPORT void egl_color_buffer_flush_mapping_to_gpu(egl_color_buffer *buffer);
ZUNO_EXPORT void egl_color_buffer_force_cpu_sync(egl_color_buffer *buffer);

/* The lock that keeps GPU writes off the buffer: EGL_SUCCESS, EGL_BAD_ACCESS
 * when already locked (the first lock stays), EGL_BAD_ALLOC. */
ZUNO_EXPORT int32_t egl_color_buffer_lock(egl_color_buffer *buffer);
ZUNO_EXPORT void egl_color_buffer_unlock(egl_color_buffer *buffer);
/* Blocks until the buffer is unlocked: 1 when it completed normally. */
int eglp_color_buffer_wait_unlock(egl_color_buffer *buffer);
ZUNO_EXPORT int eglp_call_color_buffer_wait_unlock(egl_color_buffer *buffer);

/* Inside EGL: the dependency tracker (it lives as long as the buffer), the
 * template (with a reference), sRGB switch (1 done or nothing to do, 0
 * failed), plane-0 memory kind and dma-buf, total size. */
struct cdeps_tracker *eglp_color_buffer_get_tracker(egl_color_buffer *buffer);
/* The buffer's surface template with one reference for the caller. */
struct cobj_surface_template *eglp_color_buffer_get_template(egl_color_buffer *buffer);
int eglp_color_buffer_set_srgb(egl_color_buffer *buffer, int srgb);
int32_t eglp_color_buffer_get_memory_kind(egl_color_buffer *buffer, int32_t *fd);
uint64_t eglp_color_buffer_get_total_size(egl_color_buffer *buffer);

#endif
