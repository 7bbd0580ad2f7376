/* The DRM dumb-buffer allocator: turns a DRM fourcc and a size into a linear
 * dumb buffer exported as a dma-buf. Every DRM request goes through the
 * platform table (base/zuno_base_platform.h). Results are 0 or a negative
 * errno value. */
#ifndef ZUNO_WSIALLOC_H
#define ZUNO_WSIALLOC_H

#include <stdint.h>

struct wsialloc_allocator {
    int64_t fd; /* the DRM device; neither duplicated nor closed */
};

/* -22 for a negative fd, else 0 with `*allocator` set (freed by
 * wsialloc_delete). */
int wsialloc_new(int fd, wsialloc_allocator **allocator);
void wsialloc_delete(wsialloc_allocator *allocator);
/* A linear buffer of `fourcc`: 0 with plane 0's stride, dma-buf fd (the
 * caller owns it) and offset; -22 unknown fourcc, -95 a format or modifier
 * that is not allocated, or the failing request's -errno. Nothing is left
 * behind on failure. */
int wsialloc_alloc(wsialloc_allocator *allocator, uint32_t fourcc, uint32_t width, uint32_t height,
                   int *stride, int *fd, uint32_t *offset, const uint64_t *modifiers);

/* The format table: 0 with the plane count and per-plane bits per pixel;
 * -22 unknown fourcc, -95 known but not allocated. */
int wsiallocp_get_fmt_info(uint32_t fourcc, uint32_t *plane_count, uint8_t bpp[4]);
/* Byte size of a one-plane buffer in the compressed framebuffer layout with
 * `*modifier`: 0, -22 unknown fourcc, -95 not a one-plane byte format. */
int wsiallocp_get_rgb_kleb_size(uint32_t fourcc, const uint64_t *modifier, uint32_t width,
                                uint32_t height, uint64_t *size);

/* EGL's buffer-allocator callback: the frame is {user data; i32 DRM fd;
 * i32 width; i32 height; u64 pixel-format word; i32 *stride; i32 *fd}. */
struct wsialloc_egl_request {
    uint64_t user_data;
    int32_t drm_fd;
    int32_t width;
    int32_t height;
    uint32_t padding;
    uint64_t format;
    int32_t *stride;
    int32_t *fd;
};
int wsialloc_egl_allocate_callback(void *frame);

#endif
