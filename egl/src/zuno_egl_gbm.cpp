/* The GBM API: devices, buffer objects and surfaces over DRM dumb buffers. */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/zuno_base.h"
#include "base/zuno_base_platform.h"
#include "cdbg/zuno_cdbg.h"
#include "common_context/zuno_cctx.h"
#include "egl/src/zuno_egl_gbm_priv.h"
#include "egl/src/zuno_egl_priv.h"
#include "egl/zuno_egl_color_buffer.h"
#include "surface/include/zuno_cobj_format.h"

#define GBMP_DRM_IOCTL_GET_CAP 0xc010640cul
#define GBMP_DRM_IOCTL_PRIME_FD_TO_HANDLE 0xc00c642eul
#define GBMP_DRM_IOCTL_GEM_CLOSE 0x40086409ul
#define GBMP_DRM_CAP_PRIME 5u

struct gbmp_get_cap {
    uint64_t capability;
    uint64_t value;
};
static_assert(sizeof(gbmp_get_cap) == 16, "DRM get-cap record");

struct gbmp_prime_handle {
    uint32_t handle;
    uint32_t flags;
    int32_t fd;
};
static_assert(sizeof(gbmp_prime_handle) == 12, "DRM prime record");

struct gbmp_gem_close {
    uint32_t handle;
    uint32_t padding;
};

#define GBMP_FOURCC(a, b, c, d) \
    ((uint32_t)(a) | ((uint32_t)(b) << 8) | ((uint32_t)(c) << 16) | ((uint32_t)(d) << 24))

/* Searched in order; a fourcc maps to the first supported word. The second
 * rows of RG16, AB24 and RG24 are compressed-layout words. */
static const struct {
    uint64_t word;
    uint32_t fourcc;
} gbmp_formats[] = {
    { 0x10ba60a, GBMP_FOURCC('A', 'R', '1', '2') },  { 0x10ba688, GBMP_FOURCC('A', 'B', '1', '2') },
    { 0x10ba053, GBMP_FOURCC('R', 'A', '1', '2') },  { 0x10ba0d1, GBMP_FOURCC('B', 'A', '1', '2') },
    { 0x104160a, GBMP_FOURCC('A', 'R', '1', '5') },  { 0x1041688, GBMP_FOURCC('A', 'B', '1', '5') },
    { 0x1042688, GBMP_FOURCC('R', 'A', '1', '5') },  { 0x104260a, GBMP_FOURCC('B', 'A', '1', '5') },
    { 0x1040a0a, GBMP_FOURCC('R', 'G', '1', '6') },  { 0x1040a88, GBMP_FOURCC('B', 'G', '1', '6') },
    { 0x36040a88, GBMP_FOURCC('R', 'G', '1', '6') }, { 0x10bba0a, GBMP_FOURCC('X', 'R', '2', '4') },
    { 0x10bba88, GBMP_FOURCC('X', 'B', '2', '4') },  { 0x10bba53, GBMP_FOURCC('R', 'X', '2', '4') },
    { 0x10bbad1, GBMP_FOURCC('B', 'X', '2', '4') },  { 0x10bb60a, GBMP_FOURCC('A', 'R', '2', '4') },
    { 0x10bb688, GBMP_FOURCC('A', 'B', '2', '4') },  { 0x360bb688, GBMP_FOURCC('A', 'B', '2', '4') },
    { 0x10bb053, GBMP_FOURCC('R', 'A', '2', '4') },  { 0x10bb0d1, GBMP_FOURCC('B', 'A', '2', '4') },
    { 0x10b3a88, GBMP_FOURCC('R', 'G', '2', '4') },  { 0x360b3a88, GBMP_FOURCC('R', 'G', '2', '4') },
    { 0x10b3a0a, GBMP_FOURCC('B', 'G', '2', '4') },  { 0x1027a88, GBMP_FOURCC('Y', 'V', '1', '2') },
    { 0x1026a88, GBMP_FOURCC('N', 'V', '1', '2') },  { 0x1032a88, GBMP_FOURCC('N', 'V', '1', '6') },
    { 0x1026a50, GBMP_FOURCC('N', 'V', '2', '1') },  { 0x1022a88, GBMP_FOURCC('Y', 'U', 'Y', 'V') },
};
static_assert(sizeof(gbmp_formats) / sizeof(gbmp_formats[0]) == 28, "GBM format table");

uint64_t gbmp_format_to_pixel_format(uint32_t fourcc)
{
    for (const auto &row : gbmp_formats)
        if (row.fourcc == fourcc && cobj_format_is_supported(row.word))
            return row.word;
    return 0;
}

static int gbmp_drm(int fd, unsigned long request, void *arg)
{
    return base_platform_get_ops()->drm_ioctl(fd, request, arg);
}

/* ---- Devices -------------------------------------------------------------- */

void gbmp_device_retain(gbm_device *device)
{
    __atomic_fetch_add(&device->refcount, 1, __ATOMIC_ACQ_REL);
}

/* The last user (the application, a surface, a buffer object or an EGL
 * display) takes the allocator with it. */
void gbmp_device_release(gbm_device *device)
{
    if (__atomic_sub_fetch(&device->refcount, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    wsialloc_delete(device->allocator);
    free(device);
}

extern "C" {

ZUNO_EXPORT gbm_device *gbm_create_device(int fd)
{
    if (fd < 0)
        return nullptr;
    gbmp_get_cap cap = { GBMP_DRM_CAP_PRIME, 0 };
    if (gbmp_drm(fd, GBMP_DRM_IOCTL_GET_CAP, &cap) != 0 || (cap.value & 3) != 3)
        return nullptr; /* needs PRIME import and export */
    gbm_device *device = static_cast<gbm_device *>(calloc(1, sizeof(*device)));
    if (!device)
        return nullptr;
    device->fd = fd;
    device->refcount = 1;
    if (wsialloc_new(fd, &device->allocator) != 0) {
        free(device);
        return nullptr;
    }
    return device;
}

/* Drops the application's reference: surfaces, buffer objects and EGL
 * displays on the device keep it usable until they are gone. */
ZUNO_EXPORT void gbm_device_destroy(gbm_device *gbm)
{
    if (gbm)
        gbmp_device_release(gbm);
}

ZUNO_EXPORT int gbm_device_get_fd(gbm_device *gbm)
{
    return gbm ? fcntl(gbm->fd, F_DUPFD_CLOEXEC, 0) : -1;
}

ZUNO_EXPORT const char *gbm_device_get_backend_name(gbm_device *gbm)
{
    return gbm ? "qxrsoc" : nullptr;
}

ZUNO_EXPORT int gbm_device_is_format_supported(gbm_device *gbm, uint32_t format, uint32_t)
{
    return gbm && gbmp_format_to_pixel_format(format) != 0;
}

} /* extern "C" */

/* ---- Buffer objects --------------------------------------------------------- */

/* Wraps a dma-buf descriptor the object will own; closes it on failure. */
static gbm_bo *gbmp_bo_new(gbm_device *gbm, int fd, uint32_t width, uint32_t height, uint32_t stride,
                           uint32_t format, uint64_t word)
{
    gbm_bo *bo = static_cast<gbm_bo *>(calloc(1, sizeof(*bo)));
    if (!bo) {
        close(fd);
        return nullptr;
    }
    gbmp_prime_handle prime = { 0, 0, fd };
    if (gbmp_drm(gbm->fd, GBMP_DRM_IOCTL_PRIME_FD_TO_HANDLE, &prime) != 0) {
        close(fd);
        free(bo);
        return nullptr;
    }
    gbmp_device_retain(gbm);
    bo->device = gbm;
    bo->refcount = 1;
    bo->width = width;
    bo->height = height;
    bo->stride = stride;
    bo->format = format;
    bo->pixel_format = (uint32_t)word;
    bo->fd = fd;
    bo->handle = prime.handle;
    bo->state = GBMP_BO_FREE;
    return bo;
}

/* Bytes of a dma-buf, 0 when it cannot be told. A dma-buf tells its size
 * only by a seek to its end, and takes no position but its start and its
 * end: it is put back at its start. */
static uint64_t gbmp_dma_buf_size(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        return (uint64_t)st.st_size;
    off_t end = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    return end > 0 ? (uint64_t)end : 0;
}

/* The smallest stride a row of `width` pixels of plane 0 needs, and the
 * number of rows of plane 0 for `height` pixels (block formats count rows
 * of blocks). */
static void gbmp_plane0_extent(uint64_t word, uint32_t width, uint32_t height, uint64_t *min_stride,
                               uint64_t *rows)
{
    cobj_extent3 block;
    const uint64_t bits = cobj_format_get_plane_block_size(word, 0, &block);
    const uint64_t block_w = block.width ? block.width : 1, block_h = block.height ? block.height : 1;
    *min_stride = ((width + block_w - 1) / block_w * bits + 7) / 8;
    *rows = (height + block_h - 1) / block_h;
}

static void gbmp_bo_release(gbm_bo *bo)
{
    if (__atomic_sub_fetch(&bo->refcount, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    if (bo->destroy_user_data)
        bo->destroy_user_data(bo, bo->user_data);
    if (bo->fd != -1)
        close(bo->fd);
    if (bo->handle) {
        gbmp_gem_close req = { bo->handle, 0 };
        gbmp_drm(bo->device->fd, GBMP_DRM_IOCTL_GEM_CLOSE, &req);
    }
    if (bo->surface) {
        pthread_mutex_lock(&bo->surface->mutex);
        cutils_dlist_remove(&bo->surface->buffers, &bo->link);
        pthread_mutex_unlock(&bo->surface->mutex);
        gbmp_surface_release(bo->surface);
    }
    gbmp_device_release(bo->device);
    free(bo);
}

extern "C" {

ZUNO_EXPORT gbm_bo *gbm_bo_create(gbm_device *gbm, uint32_t width, uint32_t height, uint32_t format,
                                  uint32_t flags)
{
    if (!gbm || (flags & ~0xfu) || width == 0 || height == 0)
        return nullptr;
    uint64_t word = gbmp_format_to_pixel_format(format);
    if (!word)
        return nullptr;
    int stride, fd;
    uint32_t offset;
    if (wsialloc_alloc(gbm->allocator, format, width, height, &stride, &fd, &offset, nullptr) != 0)
        return nullptr;
    return gbmp_bo_new(gbm, fd, width, height, (uint32_t)stride, format, word);
}

/* Refuses an import whose layout the buffer cannot hold, with errno EINVAL. */
static gbm_bo *gbmp_import_refused(void)
{
    errno = EINVAL;
    return nullptr;
}

ZUNO_EXPORT gbm_bo *gbm_bo_import(gbm_device *gbm, uint32_t type, void *buffer, uint32_t)
{
    if (!gbm || type != GBM_BO_IMPORT_FD || !buffer)
        return gbmp_import_refused();
    const gbm_import_fd_data *data = static_cast<const gbm_import_fd_data *>(buffer);
    if (!data->width || !data->height || !data->stride || data->fd < 0)
        return gbmp_import_refused();
    uint64_t word = gbmp_format_to_pixel_format(data->format);
    if (!word)
        return gbmp_import_refused();
    /* Every row of plane 0 must fit its stride, and every row must lie
     * inside the dma-buf: mappings and GPU views of the object are sized
     * from these numbers. */
    uint64_t min_stride, rows;
    gbmp_plane0_extent(word, data->width, data->height, &min_stride, &rows);
    const uint64_t size = gbmp_dma_buf_size(data->fd);
    if (data->stride < min_stride || size == 0 || rows * data->stride > size)
        return gbmp_import_refused();
    int fd = dup(data->fd); /* the caller keeps its own */
    if (fd < 0)
        return nullptr;
    return gbmp_bo_new(gbm, fd, data->width, data->height, data->stride, data->format, word);
}

ZUNO_EXPORT void gbm_bo_destroy(gbm_bo *bo)
{
    if (bo)
        gbmp_bo_release(bo);
}

ZUNO_EXPORT uint32_t gbm_bo_get_width(gbm_bo *bo)
{
    return bo ? bo->width : 0;
}

ZUNO_EXPORT uint32_t gbm_bo_get_height(gbm_bo *bo)
{
    return bo ? bo->height : 0;
}

ZUNO_EXPORT uint32_t gbm_bo_get_stride(gbm_bo *bo)
{
    return bo ? bo->stride : 0;
}

ZUNO_EXPORT uint32_t gbm_bo_get_format(gbm_bo *bo)
{
    return bo ? bo->format : 1;
}

ZUNO_EXPORT gbm_device *gbm_bo_get_device(gbm_bo *bo)
{
    return bo ? bo->device : nullptr;
}

ZUNO_EXPORT gbm_bo_handle gbm_bo_get_handle(gbm_bo *bo)
{
    gbm_bo_handle h;
    h.u64 = 0;
    h.u32 = bo ? bo->handle : 0;
    return h;
}

ZUNO_EXPORT int gbm_bo_get_fd(gbm_bo *bo)
{
    return bo ? fcntl(bo->fd, F_DUPFD_CLOEXEC, 0) : -1;
}

ZUNO_EXPORT void gbm_bo_set_user_data(gbm_bo *bo, void *data, void (*destroy)(gbm_bo *, void *))
{
    if (!bo)
        return;
    bo->user_data = data;
    bo->destroy_user_data = destroy;
}

ZUNO_EXPORT void *gbm_bo_get_user_data(gbm_bo *bo)
{
    return bo ? bo->user_data : nullptr;
}

ZUNO_EXPORT int gbm_bo_write(gbm_bo *bo, const void *buf, size_t count)
{
    if (!bo || !buf || count == 0)
        return -1;
    /* The mapping covers height × stride bytes, or less for an imported
     * dma-buf that is smaller: a larger count would run past it. */
    uint64_t limit = (uint64_t)bo->height * bo->stride;
    const uint64_t size = gbmp_dma_buf_size(bo->fd);
    if (size != 0 && size < limit)
        limit = size;
    if (count > limit)
        return -1;
    cctx_context *cctx = cctx_get_or_create();
    if (!cctx)
        return -1;
    int result = -1;
    uint64_t va_pages = 0;
    int32_t fd = bo->fd;
    base_mem_handle mem = base_mem_import(&cctx->base, BASE_MEM_IMPORT_TYPE_DMA_BUF, &fd, 0xa, 0, &va_pages);
    if (mem) {
        uint64_t pages = ((uint64_t)bo->height * bo->stride + 4095) / 4096;
        void *ptr = base_mem_map_cpu(&cctx->base, mem, 0, pages);
        if (ptr) {
            memcpy(ptr, buf, count);
            base_mem_unmap_cpu(&cctx->base, mem, ptr, pages);
            result = 0;
        }
        base_mem_free(&cctx->base, mem, va_pages);
    }
    cctx_release(cctx);
    return result;
}

} /* extern "C" */

/* ---- Surfaces ------------------------------------------------------------------ */

void gbmp_surface_retain(gbm_surface *surface)
{
    __atomic_fetch_add(&surface->refcount, 1, __ATOMIC_ACQ_REL);
}

/* Surfaces the application created and has not destroyed. A stale pointer
 * handed back later is recognised by its address alone. */
static pthread_mutex_t gbmp_live_mutex = PTHREAD_MUTEX_INITIALIZER;
static cutils_dlist gbmp_live_surfaces;

static gbm_surface *gbmp_live_find(gbm_surface *surface)
{
    for (cutils_dlist_item *it = gbmp_live_surfaces.first; it; it = it->next)
        if (CUTILS_CONTAINER_OF(it, gbm_surface, live_link) == surface)
            return surface;
    return nullptr;
}

gbm_surface *gbmp_surface_retain_live(gbm_surface *surface)
{
    if (!surface)
        return nullptr;
    pthread_mutex_lock(&gbmp_live_mutex);
    gbm_surface *live = gbmp_live_find(surface);
    if (live)
        gbmp_surface_retain(live);
    pthread_mutex_unlock(&gbmp_live_mutex);
    return live;
}

void gbmp_surface_release(gbm_surface *surface)
{
    if (__atomic_sub_fetch(&surface->refcount, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    pthread_mutex_lock(&surface->mutex);
    pthread_mutex_unlock(&surface->mutex);
    pthread_mutex_destroy(&surface->mutex);
    gbmp_device_release(surface->device);
    free(surface);
}

/* `bo` is the application's: each held buffer is compared with it. */
static int gbmp_surface_holds(gbm_surface *surface, gbm_bo *bo)
{
    for (cutils_dlist_item *it = surface->buffers.first; it; it = it->next)
        if (CUTILS_CONTAINER_OF(it, gbm_bo, link) == bo)
            return 1;
    return 0;
}

static gbm_bo *gbmp_surface_first_in_state(gbm_surface *surface, int32_t state)
{
    for (cutils_dlist_item *it = surface->buffers.first; it; it = it->next) {
        gbm_bo *bo = CUTILS_CONTAINER_OF(it, gbm_bo, link);
        if (bo->state == state)
            return bo;
    }
    return nullptr;
}

void gbmp_surface_queue(gbm_surface *surface, gbm_bo *bo)
{
    pthread_mutex_lock(&surface->mutex);
    for (cutils_dlist_item *it = surface->buffers.first; it; it = it->next) {
        gbm_bo *other = CUTILS_CONTAINER_OF(it, gbm_bo, link);
        if (other->state == GBMP_BO_QUEUED)
            other->state = GBMP_BO_FREE;
    }
    bo->state = GBMP_BO_QUEUED;
    pthread_mutex_unlock(&surface->mutex);
}

/* The next free buffer of the surface, made dequeued; a new one when none is
 * free. Null on failure. */
static gbm_bo *gbmp_surface_dequeue(gbm_surface *surface)
{
    pthread_mutex_lock(&surface->mutex);
    gbm_bo *bo = gbmp_surface_first_in_state(surface, GBMP_BO_FREE);
    if (bo)
        bo->state = GBMP_BO_DEQUEUED;
    pthread_mutex_unlock(&surface->mutex);
    if (bo)
        return bo;
    bo = gbm_bo_create(surface->device, surface->width, surface->height, surface->format, surface->flags);
    if (!bo)
        return nullptr;
    gbmp_surface_retain(surface);
    bo->surface = surface;
    bo->state = GBMP_BO_DEQUEUED;
    pthread_mutex_lock(&surface->mutex);
    cutils_dlist_push_front(&surface->buffers, &bo->link);
    pthread_mutex_unlock(&surface->mutex);
    return bo;
}

/* The colour buffer's teardown: it held the object's first reference. */
static void gbmp_color_buffer_teardown(egl_color_buffer *buffer)
{
    uintptr_t bo = 0;
    egl_color_buffer_user_property_get(buffer, 4, &bo);
    if (bo)
        gbmp_bo_release(reinterpret_cast<gbm_bo *>(bo));
}

egl_color_buffer *gbmp_surface_get_color_buffer(gbm_surface *surface)
{
    gbm_bo *bo = gbmp_surface_dequeue(surface);
    if (!bo)
        return nullptr;
    if (bo->color_buffer)
        return bo->color_buffer;
    int32_t fd = bo->fd;
    egl_color_buffer *buffer = egl_color_buffer_wrap_external(
        surface->egl_display, BASE_MEM_IMPORT_TYPE_DMA_BUF, &fd, 0, (int32_t)bo->stride, bo->width,
        bo->height, surface->egl_config, surface->pixel_format, 1, 0, 1, gbmp_color_buffer_teardown);
    if (!buffer)
        return nullptr; /* left dequeued */
    if (!egl_color_buffer_user_property_set(buffer, 4, reinterpret_cast<uintptr_t>(bo)) ||
        !egl_color_buffer_set_non_thread_safe(buffer, 1)) {
        egl_color_buffer_release(buffer);
        return nullptr;
    }
    bo->color_buffer = buffer;
    bo->wrapped = 1;
    return buffer;
}

void gbmp_surface_release_color_buffers(gbm_surface *surface)
{
    for (;;) {
        egl_color_buffer *buffer = nullptr;
        pthread_mutex_lock(&surface->mutex);
        for (cutils_dlist_item *it = surface->buffers.first; it && !buffer; it = it->next) {
            gbm_bo *bo = CUTILS_CONTAINER_OF(it, gbm_bo, link);
            buffer = bo->color_buffer;
            bo->color_buffer = nullptr;
        }
        pthread_mutex_unlock(&surface->mutex);
        if (!buffer)
            return;
        /* Its teardown later drops the object's reference. */
        egl_color_buffer_release(buffer);
    }
}

extern "C" {

ZUNO_EXPORT gbm_surface *gbm_surface_create(gbm_device *gbm, uint32_t width, uint32_t height,
                                            uint32_t format, uint32_t flags)
{
    if (!gbm || width == 0 || height == 0 || format == 1 || (flags & ~5u))
        return nullptr;
    uint64_t word = gbmp_format_to_pixel_format(format);
    if (!word)
        return nullptr;
    gbm_surface *surface = static_cast<gbm_surface *>(calloc(1, sizeof(*surface)));
    if (!surface)
        return nullptr;
    if (pthread_mutex_init(&surface->mutex, nullptr) != 0) {
        free(surface);
        return nullptr;
    }
    gbmp_device_retain(gbm);
    surface->device = gbm;
    surface->refcount = 1;
    surface->width = width;
    surface->height = height;
    surface->format = format;
    surface->pixel_format = word;
    surface->flags = flags;
    pthread_mutex_lock(&gbmp_live_mutex);
    cutils_dlist_push_front(&gbmp_live_surfaces, &surface->live_link);
    pthread_mutex_unlock(&gbmp_live_mutex);
    return surface;
}

static void gbmp_log_stale(const char *function, gbm_surface *surface)
{
    if (cdbg_permission_test(CDBG_MODULE_EGL, CDBG_FEATURE_INFO))
        cdbg_print_module_info("EGL", "%s: %p is not a live gbm_surface; ignored", function,
                               static_cast<void *>(surface));
}

/* Ends the application's use of the surface: the references it still holds
 * through locked front buffers go with it, and so does every buffer nobody
 * else holds, so each buffer's user-data callback runs now, once. Buffers
 * that EGL still renders into or displays go when EGL lets them go; the
 * record lives until the last of them. */
ZUNO_EXPORT void gbm_surface_destroy(gbm_surface *surface)
{
    if (!surface)
        return;
    pthread_mutex_lock(&gbmp_live_mutex);
    const bool live = gbmp_live_find(surface) != nullptr;
    if (live)
        cutils_dlist_remove(&gbmp_live_surfaces, &surface->live_link);
    pthread_mutex_unlock(&gbmp_live_mutex);
    if (!live) {
        gbmp_log_stale("gbm_surface_destroy", surface);
        return;
    }
    gbmp_surface_retain(surface); /* while its buffers go */
    for (;;) {
        /* One at a time: a release may unlink the object (and run a user
         * callback), which must happen outside the mutex. */
        gbm_bo *drop = nullptr;
        pthread_mutex_lock(&surface->mutex);
        const bool unbound = __atomic_load_n(&surface->egl_display, __ATOMIC_ACQUIRE) == nullptr;
        for (cutils_dlist_item *it = surface->buffers.first; it && !drop; it = it->next) {
            gbm_bo *bo = CUTILS_CONTAINER_OF(it, gbm_bo, link);
            if (bo->state == GBMP_BO_LOCKED) {
                drop = bo; /* the client's reference */
                bo->state = GBMP_BO_FREE;
            } else if (unbound && !bo->wrapped) {
                /* No colour buffer was ever made (a failed wrap): only the
                 * surface can drop its first reference. */
                drop = bo;
                bo->wrapped = 1;
            }
        }
        pthread_mutex_unlock(&surface->mutex);
        if (!drop)
            break;
        gbmp_bo_release(drop);
    }
    gbmp_surface_release(surface); /* the application's reference */
    gbmp_surface_release(surface);
}

ZUNO_EXPORT gbm_bo *gbm_surface_lock_front_buffer(gbm_surface *surface)
{
    surface = gbmp_surface_retain_live(surface);
    if (!surface)
        return nullptr;
    pthread_mutex_lock(&surface->mutex);
    gbm_bo *bo = gbmp_surface_first_in_state(surface, GBMP_BO_QUEUED);
    if (bo) {
        bo->state = GBMP_BO_LOCKED;
        __atomic_fetch_add(&bo->refcount, 1, __ATOMIC_ACQ_REL);
    }
    pthread_mutex_unlock(&surface->mutex);
    gbmp_surface_release(surface);
    return bo;
}

ZUNO_EXPORT gbm_bo *gbm_surface_nolock_front_buffer(gbm_surface *surface)
{
    surface = gbmp_surface_retain_live(surface);
    if (!surface)
        return nullptr;
    pthread_mutex_lock(&surface->mutex);
    gbm_bo *bo = gbmp_surface_first_in_state(surface, GBMP_BO_QUEUED);
    pthread_mutex_unlock(&surface->mutex);
    gbmp_surface_release(surface);
    return bo;
}

/* Gives back what gbm_surface_lock_front_buffer handed out, once. Any other
 * buffer (one EGL may be rendering into, one already given back, one of
 * another surface, one freed with its destroyed surface) is left alone: its
 * reference is not the caller's. */
ZUNO_EXPORT void gbm_surface_release_buffer(gbm_surface *surface, gbm_bo *bo)
{
    if (!surface || !bo)
        return;
    gbm_surface *live = gbmp_surface_retain_live(surface);
    if (!live) {
        gbmp_log_stale("gbm_surface_release_buffer", surface);
        return;
    }
    pthread_mutex_lock(&live->mutex);
    int locked = gbmp_surface_holds(live, bo) && bo->state == GBMP_BO_LOCKED;
    if (locked)
        bo->state = GBMP_BO_FREE;
    pthread_mutex_unlock(&live->mutex);
    if (locked)
        gbmp_bo_release(bo);
    else if (cdbg_permission_test(CDBG_MODULE_EGL, CDBG_FEATURE_INFO))
        cdbg_print_module_info("EGL", "gbm_surface_release_buffer: buffer object %p is not a locked front "
                               "buffer of surface %p; ignored", static_cast<void *>(bo),
                               static_cast<void *>(surface));
    gbmp_surface_release(live);
}

ZUNO_EXPORT int gbm_surface_has_free_buffers(gbm_surface *surface)
{
    surface = gbmp_surface_retain_live(surface);
    if (!surface)
        return 0;
    pthread_mutex_lock(&surface->mutex);
    int any = surface->buffers.first != nullptr;
    pthread_mutex_unlock(&surface->mutex);
    gbmp_surface_release(surface);
    return any;
}

} /* extern "C" */
