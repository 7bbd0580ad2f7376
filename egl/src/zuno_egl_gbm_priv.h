/* The GBM records, shared by the GBM API and the GBM back end.
 * Lock order: the registry of live surfaces, then a surface's mutex, which
 * is a leaf; buffer creation and colour-buffer wrapping run outside both. */
#ifndef ZUNO_EGL_GBM_PRIV_H
#define ZUNO_EGL_GBM_PRIV_H

#include <pthread.h>
#include <stdint.h>

#include "cutils/list/zuno_cutils_list.h"
#include "egl/gbm.h"
#include "wsialloc/zuno_wsialloc.h"

struct egl_color_buffer;
struct eglp_display;

struct gbm_device {
    int32_t fd;
    int32_t refcount;
    wsialloc_allocator *allocator;
};

enum { GBMP_BO_FREE = 0, GBMP_BO_QUEUED = 1, GBMP_BO_DEQUEUED = 2, GBMP_BO_LOCKED = 3 };

struct gbm_bo {
    gbm_device *device;
    gbm_surface *surface;
    int32_t refcount;
    uint32_t width, height, stride;
    uint32_t format;       /* the caller's fourcc */
    uint32_t pixel_format; /* low 32 bits of the pixel-format word */
    int32_t fd;
    uint32_t handle;
    void *user_data;
    void (*destroy_user_data)(gbm_bo *, void *);
    int32_t state;
    cutils_dlist_item link;
    egl_color_buffer *color_buffer;
    /* A colour buffer was made for the object: its teardown, not the
     * surface, drops the object's first reference. */
    int32_t wrapped;
};

struct gbm_surface {
    gbm_device *device;
    int32_t refcount;
    eglp_display *egl_display; /* non-null while an EGL window surface is bound */
    void *egl_config;
    uint32_t width, height;
    uint32_t format;
    uint64_t pixel_format;
    uint32_t flags;
    pthread_mutex_t mutex;
    cutils_dlist buffers; /* newest first */
    /* Place in the process's registry of surfaces the application has not
     * destroyed; a pointer found there is safe to use. */
    cutils_dlist_item live_link;
};

/* The pixel-format word a fourcc maps to, or 0 when unsupported. */
uint64_t gbmp_format_to_pixel_format(uint32_t fourcc);
/* For the GBM back end: the next free buffer as a colour buffer (retained
 * by the object), null on failure; queue `bo` as the new front buffer;
 * release the colour buffers of every buffer of the surface. */
egl_color_buffer *gbmp_surface_get_color_buffer(gbm_surface *surface);
void gbmp_surface_queue(gbm_surface *surface, gbm_bo *bo);
void gbmp_surface_release_color_buffers(gbm_surface *surface);
void gbmp_device_retain(gbm_device *device);
void gbmp_device_release(gbm_device *device);
void gbmp_surface_retain(gbm_surface *surface);
void gbmp_surface_release(gbm_surface *surface);
/* `surface` retained when the application has not destroyed it; null for a
 * destroyed or unknown pointer, which is never dereferenced. */
gbm_surface *gbmp_surface_retain_live(gbm_surface *surface);

#endif
