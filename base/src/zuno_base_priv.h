/* What the kernel interface's files share.
 *
 * Lock order: the device list mutex is a leaf; the dispatch mutex of a
 * base_context is taken by its users, never together with the list mutex. */
#ifndef ZUNO_BASE_PRIV_H
#define ZUNO_BASE_PRIV_H

#include <stdint.h>
#include <sys/mman.h>

#include "base/zuno_base.h"
#include "base/zuno_base_platform.h"
#include "cutils/zuno_cutils_defs.h"

#define BASEP_MODULE "BASE"

/* One ioctl on the context's device through the seam: the request's result
 * (>= 0) or -1 with errno set. */
static inline int basep_ioctl(const base_context *ctx, unsigned long request, void *arg)
{
    return base_platform_get_ops()->ioctl(ctx->fd, request, arg);
}

/* A request whose non-zero result is status 3. */
static inline int basep_ioctl_status(const base_context *ctx, unsigned long request, void *arg)
{
    return basep_ioctl(ctx, request, arg) != 0 ? BASE_ERROR_FAILED : BASE_OK;
}

/* A device mapping failed: the seam reports MAP_FAILED, and null is never a
 * usable mapping of device memory either. */
static inline bool basep_map_failed(const void *p)
{
    return p == MAP_FAILED || p == nullptr;
}

/* The byte size of `pages` pages as a mapping length; false when it does
 * not fit size_t (a 32-bit process, or a count no kernel hands out). A
 * length cut short would map less than the handle claims. */
static inline bool basep_pages_to_bytes(uint64_t pages, size_t *bytes)
{
    if (pages > SIZE_MAX / BASE_PAGE_SIZE)
        return false;
    *bytes = (size_t)(pages * BASE_PAGE_SIZE);
    return true;
}

static inline uint64_t basep_ptr_to_u64(const void *ptr)
{
    return (uint64_t)(uintptr_t)ptr;
}

/* Maps `size` bytes of GPU memory at page-aligned `gpu_addr` read-only, for
 * the job-chain walk; unmap with the platform's munmap for `size` bytes.
 * Null on failure. */
void *basep_mem_map_gpu_read(base_context *ctx, uint64_t gpu_addr, size_t size);

#endif
