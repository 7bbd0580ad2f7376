/* The one seam between the driver and the kernel: every open, close, fstat,
 * ioctl, mmap, munmap, read and poll of the GPU device node and every libdrm
 * call goes through the current operations table. Its default is the real
 * system, or the simulated kernel device when the library is built with
 * ZUNO_SIM_DEVICE; tests may swap in their own table. Nothing else in the
 * driver touches these descriptors. */
#ifndef ZUNO_BASE_PLATFORM_H
#define ZUNO_BASE_PLATFORM_H

#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

/* The record of drmSetInterfaceVersion (four ints, in libdrm's order). */
struct base_drm_set_version {
    int di_major;
    int di_minor;
    int dd_major;
    int dd_minor;
};

struct base_platform_ops {
    int (*open)(const char *path, int flags);
    int (*close)(int fd);
    int (*fstat)(int fd, struct stat *st);
    /* Returns the request's result (>= 0) or -1 with errno set. */
    int (*ioctl)(int fd, unsigned long request, void *arg);
    /* The offset is 64-bit in both builds (GPU addresses, cookies). */
    void *(*mmap)(void *addr, size_t length, int prot, int flags, int fd, uint64_t offset);
    int (*munmap)(void *addr, size_t length);
    ssize_t (*read)(int fd, void *buffer, size_t count);
    int (*poll)(struct pollfd *fds, nfds_t nfds, int timeout);
    /* libdrm: drmIoctl, drmSetInterfaceVersion, drmGetBusid, drmFree. */
    int (*drm_ioctl)(int fd, unsigned long request, void *arg);
    int (*drm_set_interface_version)(int fd, base_drm_set_version *version);
    char *(*drm_get_busid)(int fd);
    void (*drm_free)(void *ptr);
};

/* The table in use; never null. */
const base_platform_ops *base_platform_get_ops(void);

/* Replaces the table (null restores the default) and returns the previous
 * one. For tests and start-up only: not synchronised with requests in flight. */
const base_platform_ops *base_platform_set_ops(const base_platform_ops *ops);

/* The real system's table, whatever the default is. */
const base_platform_ops *base_platform_system_ops(void);

#endif
