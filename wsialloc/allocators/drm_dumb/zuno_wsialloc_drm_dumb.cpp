/* DRM dumb buffers exported as dma-bufs, for GBM buffer objects and for
 * EGL's buffer-allocator callback. */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/zuno_base_platform.h"
#include <EGL/egl.h>
#include "surface/include/zuno_cobj_format.h"
#include "wsialloc/zuno_wsialloc.h"

#define WSIALLOCP_DRM_IOCTL_MODE_CREATE_DUMB 0xc02064b2ul
#define WSIALLOCP_DRM_IOCTL_PRIME_HANDLE_TO_FD 0xc00c642dul
#define WSIALLOCP_DRM_IOCTL_GEM_CLOSE 0x40086409ul
#define WSIALLOCP_DRM_CLOEXEC 0x80000u

/* The kernel's request records. */
struct wsiallocp_create_dumb {
    uint32_t height;
    uint32_t width;
    uint32_t bpp;
    uint32_t flags;
    uint32_t handle;
    uint32_t pitch;
    uint64_t size;
};
static_assert(sizeof(wsiallocp_create_dumb) == 32, "DRM create-dumb record");

struct wsiallocp_prime_handle {
    uint32_t handle;
    uint32_t flags;
    int32_t fd;
};
static_assert(sizeof(wsiallocp_prime_handle) == 12, "DRM prime record");

struct wsiallocp_gem_close {
    uint32_t handle;
    uint32_t padding;
};
static_assert(sizeof(wsiallocp_gem_close) == 8, "DRM GEM close record");

int wsialloc_new(int fd, wsialloc_allocator **allocator)
{
    if (fd < 0)
        return -EINVAL;
    wsialloc_allocator *a = static_cast<wsialloc_allocator *>(malloc(sizeof(*a)));
    if (!a)
        return -ENOMEM;
    a->fd = fd;
    *allocator = a;
    return 0;
}

void wsialloc_delete(wsialloc_allocator *allocator)
{
    free(allocator);
}

static int wsiallocp_drm(int fd, unsigned long request, void *arg)
{
    if (base_platform_get_ops()->drm_ioctl(fd, request, arg) == 0)
        return 0;
    return errno ? -errno : -EIO;
}

/* Creates a dumb buffer and exports it; the handle is closed either way.
 * A row whose bytes do not fit the kernel's 32-bit width and pitch (nor
 * the int stride handed back) is refused with -EINVAL before any request. */
static int wsiallocp_create_and_export(int drm_fd, uint64_t width, uint32_t height, uint32_t bpp,
                                       uint32_t *pitch, int *out_fd)
{
    if (width * bpp / 8 > INT32_MAX)
        return -EINVAL;
    wsiallocp_create_dumb create = { height, (uint32_t)width, bpp, 0, 0, 0, 0 };
    int err = wsiallocp_drm(drm_fd, WSIALLOCP_DRM_IOCTL_MODE_CREATE_DUMB, &create);
    if (err)
        return err;
    wsiallocp_prime_handle prime = { create.handle, WSIALLOCP_DRM_CLOEXEC, -1 };
    err = wsiallocp_drm(drm_fd, WSIALLOCP_DRM_IOCTL_PRIME_HANDLE_TO_FD, &prime);
    wsiallocp_gem_close close_req = { create.handle, 0 };
    if (err) {
        wsiallocp_drm(drm_fd, WSIALLOCP_DRM_IOCTL_GEM_CLOSE, &close_req);
        return err;
    }
    /* The dma-buf keeps the buffer alive without the handle. */
    err = wsiallocp_drm(drm_fd, WSIALLOCP_DRM_IOCTL_GEM_CLOSE, &close_req);
    if (err) {
        if (close(prime.fd) != 0)
            err = -errno;
        return err;
    }
    *pitch = create.pitch;
    *out_fd = prime.fd;
    return 0;
}

int wsialloc_alloc(wsialloc_allocator *allocator, uint32_t fourcc, uint32_t width, uint32_t height,
                   int *stride, int *fd, uint32_t *offset, const uint64_t *modifiers)
{
    uint32_t planes;
    uint8_t bpp[4];
    int err = wsiallocp_get_fmt_info(fourcc, &planes, bpp);
    if (err)
        return err;
    if (planes != 1)
        return -EOPNOTSUPP;
    if (modifiers && modifiers[0] != 0)
        return -EOPNOTSUPP; /* only the linear layout */
    /* In 64 bits: the row of a wide buffer does not fit 32. */
    uint64_t pixels;
    if (bpp[0] == 8 || bpp[0] == 16 || bpp[0] == 32) {
        uint64_t bytes = bpp[0] / 8;
        pixels = (((uint64_t)width * bytes + 63) & ~(uint64_t)63) / bytes;
    } else {
        pixels = ((uint64_t)width + 63) & ~(uint64_t)63;
    }
    uint32_t pitch;
    int out_fd;
    err = wsiallocp_create_and_export((int)allocator->fd, pixels, height, bpp[0], &pitch, &out_fd);
    if (err)
        return err;
    *stride = (int)pitch;
    *fd = out_fd;
    *offset = 0;
    return 0;
}

int wsialloc_egl_allocate_callback(void *frame)
{
    wsialloc_egl_request *r = static_cast<wsialloc_egl_request *>(frame);
    if (((r->format >> 23) & 0xf) == 0xc)
        return EGL_BAD_ATTRIBUTE; /* compressed layouts are not dumb buffers */
    uint32_t bpp = cobj_format_get_bits_per_block(r->format, 0);
    uint32_t pitch;
    int out_fd;
    if (r->width < 1 || r->height < 1 ||
        wsiallocp_create_and_export(r->drm_fd, ((uint64_t)r->width + 63) & ~(uint64_t)63, (uint32_t)r->height,
                                    bpp, &pitch, &out_fd) != 0)
        return EGL_BAD_ATTRIBUTE;
    *r->fd = out_fd;
    *r->stride = (int32_t)pitch;
    return EGL_SUCCESS;
}
