/* The GBM buffer API of libzuno: devices over a DRM descriptor, buffer
 * objects (DRM dumb buffers exchanged as dma-bufs) and surfaces that EGL
 * renders into. Formats are DRM fourccs. Failures return null, -1 or 0;
 * gbm_bo_import also sets errno to EINVAL for a layout the buffer cannot
 * hold. */
#ifndef ZUNO_GBM_H
#define ZUNO_GBM_H

#include <stddef.h>
#include <stdint.h>

#include <drm_fourcc.h>

#ifdef __cplusplus
extern "C" {
#endif

struct gbm_device;
struct gbm_bo;
struct gbm_surface;

union gbm_bo_handle {
    void *ptr;
    int32_t s32;
    uint32_t u32;
    int64_t s64;
    uint64_t u64;
};

enum gbm_bo_flags {
    GBM_BO_USE_SCANOUT = 1 << 0,
    GBM_BO_USE_CURSOR = 1 << 1,
    GBM_BO_USE_RENDERING = 1 << 2,
    GBM_BO_USE_WRITE = 1 << 3,
};
#define GBM_BO_USE_CURSOR_64X64 GBM_BO_USE_CURSOR

#define GBM_FORMAT_XRGB8888 DRM_FORMAT_XRGB8888
#define GBM_FORMAT_ARGB8888 DRM_FORMAT_ARGB8888
#define GBM_FORMAT_XBGR8888 DRM_FORMAT_XBGR8888
#define GBM_FORMAT_ABGR8888 DRM_FORMAT_ABGR8888
#define GBM_FORMAT_RGB565 DRM_FORMAT_RGB565

/* gbm_bo_import types. */
#define GBM_BO_IMPORT_FD 0x5503

struct gbm_import_fd_data {
    int fd;
    uint32_t width;
    uint32_t height;
    uint32_t stride;
    uint32_t format;
};

/* Devices. The device does not own `fd`. */
struct gbm_device *gbm_create_device(int fd);
void gbm_device_destroy(struct gbm_device *gbm);
/* A new descriptor the caller owns; -1 for a null device. */
int gbm_device_get_fd(struct gbm_device *gbm);
const char *gbm_device_get_backend_name(struct gbm_device *gbm);
int gbm_device_is_format_supported(struct gbm_device *gbm, uint32_t format, uint32_t usage);

/* Buffer objects. */
struct gbm_bo *gbm_bo_create(struct gbm_device *gbm, uint32_t width, uint32_t height,
                             uint32_t format, uint32_t flags);
struct gbm_bo *gbm_bo_import(struct gbm_device *gbm, uint32_t type, void *buffer, uint32_t usage);
void gbm_bo_destroy(struct gbm_bo *bo);
uint32_t gbm_bo_get_width(struct gbm_bo *bo);
uint32_t gbm_bo_get_height(struct gbm_bo *bo);
uint32_t gbm_bo_get_stride(struct gbm_bo *bo);
uint32_t gbm_bo_get_format(struct gbm_bo *bo);
struct gbm_device *gbm_bo_get_device(struct gbm_bo *bo);
union gbm_bo_handle gbm_bo_get_handle(struct gbm_bo *bo);
/* A new dma-buf descriptor the caller owns; -1 for a null object. */
int gbm_bo_get_fd(struct gbm_bo *bo);
/* Copies `count` bytes to the start of the buffer: 0, or -1 (also when
 * `count` is larger than the buffer). */
int gbm_bo_write(struct gbm_bo *bo, const void *buf, size_t count);
void gbm_bo_set_user_data(struct gbm_bo *bo, void *data,
                          void (*destroy_user_data)(struct gbm_bo *, void *));
void *gbm_bo_get_user_data(struct gbm_bo *bo);

/* Surfaces. */
struct gbm_surface *gbm_surface_create(struct gbm_device *gbm, uint32_t width, uint32_t height,
                                       uint32_t format, uint32_t flags);
void gbm_surface_destroy(struct gbm_surface *surface);
struct gbm_bo *gbm_surface_lock_front_buffer(struct gbm_surface *surface);
void gbm_surface_release_buffer(struct gbm_surface *surface, struct gbm_bo *bo);
int gbm_surface_has_free_buffers(struct gbm_surface *surface);
struct gbm_bo *gbm_surface_nolock_front_buffer(struct gbm_surface *surface);

#ifdef __cplusplus
}
#endif

#endif
