/* The seam between the driver and the kernel: the operations table through
 * which every device-node and libdrm call goes, and its real-system default. */
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xf86drm.h>

#include "base/src/zuno_base_priv.h"
#include "osu/zuno_osu.h"
#ifdef ZUNO_SIM_DEVICE
#include "platform/sim/zuno_sim.h"
#endif

static int basep_sys_open(const char *path, int flags)
{
    return open(path, flags);
}

static int basep_sys_close(int fd)
{
    return close(fd);
}

static int basep_sys_fstat(int fd, struct stat *st)
{
    return fstat(fd, st);
}

static int basep_sys_ioctl(int fd, unsigned long request, void *arg)
{
    return ioctl(fd, request, arg);
}

static void *basep_sys_mmap(void *addr, size_t length, int prot, int flags, int fd, uint64_t offset)
{
    /* 64-bit offsets in the 32-bit build too: GPU addresses exceed 4 GiB. */
    return mmap64(addr, length, prot, flags, fd, (off64_t)offset);
}

static int basep_sys_munmap(void *addr, size_t length)
{
    return munmap(addr, length);
}

static ssize_t basep_sys_read(int fd, void *buffer, size_t count)
{
    return read(fd, buffer, count);
}

static int basep_sys_poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
    return poll(fds, nfds, timeout);
}

/* The libdrm calls of the window-system paths. */
static_assert(sizeof(base_drm_set_version) == sizeof(drmSetVersion), "drmSetVersion record");

static int basep_sys_drm_ioctl(int fd, unsigned long request, void *arg)
{
    return drmIoctl(fd, request, arg);
}

static int basep_sys_drm_set_interface_version(int fd, base_drm_set_version *version)
{
    return drmSetInterfaceVersion(fd, reinterpret_cast<drmSetVersion *>(version));
}

static char *basep_sys_drm_get_busid(int fd)
{
    return drmGetBusid(fd);
}

static void basep_sys_drm_free(void *ptr)
{
    drmFree(ptr);
}

static const base_platform_ops basep_system_ops = {
    basep_sys_open,
    basep_sys_close,
    basep_sys_fstat,
    basep_sys_ioctl,
    basep_sys_mmap,
    basep_sys_munmap,
    basep_sys_read,
    basep_sys_poll,
    basep_sys_drm_ioctl,
    basep_sys_drm_set_interface_version,
    basep_sys_drm_get_busid,
    basep_sys_drm_free,
};

static const base_platform_ops *basep_default_ops(void)
{
#ifdef ZUNO_SIM_DEVICE
    return zuno_sim_ops();
#else
    return &basep_system_ops;
#endif
}

static const base_platform_ops *basep_current_ops;

const base_platform_ops *base_platform_get_ops(void)
{
    const base_platform_ops *ops = __atomic_load_n(&basep_current_ops, __ATOMIC_ACQUIRE);
    return ops ? ops : basep_default_ops();
}

const base_platform_ops *base_platform_set_ops(const base_platform_ops *ops)
{
    const base_platform_ops *old = base_platform_get_ops();
    __atomic_store_n(&basep_current_ops, ops, __ATOMIC_RELEASE);
    return old;
}

const base_platform_ops *base_platform_system_ops(void)
{
    return &basep_system_ops;
}
