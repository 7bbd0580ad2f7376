/* What the kernel interface's files share.
 *
 * Lock order: the device list mutex is a leaf; the dispatch mutex of a
 * base_context is taken by its users, never together with the list mutex. */
#ifndef ZUNO_BASE_PRIV_H
#define ZUNO_BASE_PRIV_H

#include <stdint.h>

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

static inline uint64_t basep_ptr_to_u64(const void *ptr)
{
    return (uint64_t)(uintptr_t)ptr;
}

#endif
