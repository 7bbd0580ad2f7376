/* A simulated DRM device: the capability query, dumb buffers as shared
 * memory files, and PRIME export and import. */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sim/src/zuno_sim_priv.h"

/* The DRM requests served, with their records (the published DRM layouts). */
#define SIMP_DRM_IOCTL_GET_CAP 0xc010640cul
#define SIMP_DRM_IOCTL_MODE_CREATE_DUMB 0xc02064b2ul
#define SIMP_DRM_IOCTL_PRIME_HANDLE_TO_FD 0xc00c642dul
#define SIMP_DRM_IOCTL_PRIME_FD_TO_HANDLE 0xc00c642eul
#define SIMP_DRM_IOCTL_GEM_CLOSE 0x40086409ul
#define SIMP_DRM_CAP_DUMB_BUFFER 0x1u
#define SIMP_DRM_CAP_PRIME 0x5u

struct simp_drm_get_cap {
    uint64_t capability;
    uint64_t value;
};
struct simp_drm_create_dumb {
    uint32_t height, width, bpp, flags;
    uint32_t handle, pitch;
    uint64_t size;
};
struct simp_drm_prime_handle {
    uint32_t handle;
    uint32_t flags;
    int32_t fd;
};
struct simp_drm_gem_close {
    uint32_t handle;
    uint32_t pad;
};
// The size is also part of each request number, in bits 16 to 29: 0xc010640c carries 0x10, the 16
// bytes checked here, and 0xc02064b2 carries 0x20, or 32. A record that changed size would no
// longer match its request.
static_assert(sizeof(simp_drm_get_cap) == 16, "DRM GET_CAP record");
static_assert(sizeof(simp_drm_create_dumb) == 32, "DRM MODE_CREATE_DUMB record");
static_assert(sizeof(simp_drm_prime_handle) == 12, "DRM PRIME record");
static_assert(sizeof(simp_drm_gem_close) == 8, "DRM GEM_CLOSE record");

// One handle on one DRM descriptor. The entry owns mem_fd, which simp_gem_remove closes; dev and
// ino identify the file behind it, so an import can recognise a buffer through any duplicate
// descriptor.
struct simp_gem {
    int drm_fd;
    uint32_t handle;
    int mem_fd;             /* the buffer's shared memory file */
    dev_t dev;
    ino_t ino;
};

enum { SIMP_DRM_FILES = 16, SIMP_GEMS = 1024 };
// A free slot holds -1, written out for each element because a zero-filled array would read as
// sixteen uses of descriptor 0.
static int simp_drm_fds[SIMP_DRM_FILES] = { -1, -1, -1, -1, -1, -1, -1, -1,
                                            -1, -1, -1, -1, -1, -1, -1, -1 };
// Entries 0 to simp_gem_count - 1 are in use, without gaps and in no lasting order.
static simp_gem simp_gems[SIMP_GEMS];
static uint32_t simp_gem_count;
// One counter serves all DRM descriptors, and closing a handle does not give its number back.
static uint32_t simp_next_handle = 1;

/* The file named by ZUNO_SIM_DRM_NODE, read once: descriptors a program
 * opened on it with the C library count as simulated DRM descriptors, so an
 * unmodified client that opens a DRM node by path reaches the simulator. */
static int simp_drm_node_state; /* 0 unread, 1 none, 2 known */
static dev_t simp_drm_node_dev;
static ino_t simp_drm_node_ino;

static bool simp_drm_is_node(int fd)
{
    if (simp_drm_node_state == 0) {
        const char *path = getenv("ZUNO_SIM_DRM_NODE");
        struct stat st;
        // Set before the lookup, so an unset variable or a failed stat is remembered as "none" and
        // not tried again.
        simp_drm_node_state = 1;
        if (path && stat(path, &st) == 0) {
            simp_drm_node_dev = st.st_dev;
            simp_drm_node_ino = st.st_ino;
            simp_drm_node_state = 2;
        }
    }
    struct stat st;
    return simp_drm_node_state == 2 && fstat(fd, &st) == 0 && st.st_dev == simp_drm_node_dev &&
           st.st_ino == simp_drm_node_ino;
}

bool simp_drm_is_file(int fd)
{
    // Without this test, -1 would match a free slot.
    if (fd < 0)
        return false;
    for (int f : simp_drm_fds)
        if (f == fd)
            return true;
    return simp_drm_is_node(fd);
}

int simp_drm_open_locked(void)
{
    for (int &slot : simp_drm_fds) {
        if (slot >= 0)
            continue;
        /* Any real descriptor will do; nothing is ever read from it. */
        int fd = memfd_create("zuno-sim-drm", MFD_CLOEXEC);
        if (fd < 0)
            return -1;
        slot = fd;
        return fd;
    }
    errno = EMFILE;
    return -1;
}

// The last entry moves into the gap, so a pointer or index to either entry is stale afterwards.
static void simp_gem_remove(uint32_t index)
{
    close(simp_gems[index].mem_fd);
    simp_gems[index] = simp_gems[--simp_gem_count];
}

// Drops the buffers and the slot of fd but leaves fd itself open.
void simp_drm_close(int fd)
{
    // The index advances only when nothing was removed: with three entries, removing entry 0 puts
    // entry 2 in its place, and that one must be examined next.
    for (uint32_t i = 0; i < simp_gem_count;)
        if (simp_gems[i].drm_fd == fd)
            simp_gem_remove(i);
        else
            ++i;
    for (int &slot : simp_drm_fds)
        if (slot == fd)
            slot = -1;
}

// Both descriptor and handle must match, so a handle made on one descriptor is not found through
// another. The index is written only on success.
static simp_gem *simp_gem_find(int drm_fd, uint32_t handle, uint32_t *index)
{
    for (uint32_t i = 0; i < simp_gem_count; ++i)
        if (simp_gems[i].drm_fd == drm_fd && simp_gems[i].handle == handle) {
            if (index)
                *index = i;
            return &simp_gems[i];
        }
    return nullptr;
}

// Takes ownership of mem_fd only on success; after a null return the caller still has to close it.
static simp_gem *simp_gem_add(int drm_fd, int mem_fd)
{
    struct stat st;
    if (simp_gem_count == SIMP_GEMS || fstat(mem_fd, &st) != 0)
        return nullptr;
    simp_gem *g = &simp_gems[simp_gem_count++];
    g->drm_fd = drm_fd;
    g->handle = simp_next_handle++;
    g->mem_fd = mem_fd;
    g->dev = st.st_dev;
    g->ino = st.st_ino;
    return g;
}

static int simp_fail(int err)
{
    errno = err;
    return -1;
}

int simp_drm_ioctl(int fd, unsigned long request, void *arg)
{
    // Tested ahead of the request, so a null argument gives EFAULT even for an unknown request.
    if (!arg)
        return simp_fail(EFAULT);
    switch (request) {
    case SIMP_DRM_IOCTL_GET_CAP: {
        simp_drm_get_cap *c = static_cast<simp_drm_get_cap *>(arg);
        if (c->capability == SIMP_DRM_CAP_DUMB_BUFFER)
            c->value = 1;
        else if (c->capability == SIMP_DRM_CAP_PRIME)
            c->value = 3; /* import and export */
        else
            return simp_fail(EINVAL);
        return 0;
    }
    case SIMP_DRM_IOCTL_MODE_CREATE_DUMB: {
        simp_drm_create_dumb *d = static_cast<simp_drm_create_dumb *>(arg);
        if (!d->width || !d->height || !d->bpp || d->flags || d->width > 16384 || d->height > 16384 ||
            d->bpp > 128)
            return simp_fail(EINVAL);
        // Bits round up to whole bytes: 100 pixels at 15 bpp take 2 bytes each, a pitch of 200.
        uint32_t pitch = d->width * ((d->bpp + 7) / 8);
        // The product needs 64 bits: at the limits, the pitch is 16384 * 16 = 262144, and 16384
        // rows make 4294967296 bytes, one more than 32 bits can hold.
        uint64_t size = ((uint64_t)pitch * d->height + SIMP_PAGE - 1) & ~(SIMP_PAGE - 1);
        // Sealing has to be allowed at creation, or F_ADD_SEALS below would fail.
        int mem_fd = memfd_create("zuno-sim-dumb", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (mem_fd < 0)
            return -1;
        /* A buffer's size is fixed, as a real dumb buffer's: the device may
         * then map it for its accesses. */
        simp_gem *g = ftruncate64(mem_fd, (off64_t)size) == 0 &&
                              fcntl(mem_fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0
                          ? simp_gem_add(fd, mem_fd)
                          : nullptr;
        // A failed resize, a failed seal and a full table all end here as ENOMEM, with the
        // caller's record unchanged.
        if (!g) {
            close(mem_fd);
            return simp_fail(ENOMEM);
        }
        d->handle = g->handle;
        d->pitch = pitch;
        d->size = size;
        return 0;
    }
    case SIMP_DRM_IOCTL_PRIME_HANDLE_TO_FD: {
        simp_drm_prime_handle *p = static_cast<simp_drm_prime_handle *>(arg);
        simp_gem *g = simp_gem_find(fd, p->handle, nullptr);
        // An unknown handle is reported ahead of bad flags. O_RDWR is accepted but changes
        // nothing.
        if (!g || (p->flags & ~(uint32_t)(O_CLOEXEC | O_RDWR)))
            return simp_fail(g ? EINVAL : ENOENT);
        // The duplicate refers to the same memory file, so it remains usable after the handle is
        // closed.
        int out = fcntl(g->mem_fd, (p->flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
        if (out < 0)
            return -1;
        p->fd = out;
        return 0;
    }
    case SIMP_DRM_IOCTL_PRIME_FD_TO_HANDLE: {
        simp_drm_prime_handle *p = static_cast<simp_drm_prime_handle *>(arg);
        struct stat st;
        if (fstat(p->fd, &st) != 0)
            return simp_fail(EBADF);
        /* The same buffer gets the same handle on one DRM descriptor. */
        for (uint32_t i = 0; i < simp_gem_count; ++i)
            if (simp_gems[i].drm_fd == fd && simp_gems[i].dev == st.st_dev && simp_gems[i].ino == st.st_ino) {
                // No count of imports is kept, so a single GEM_CLOSE ends the handle however often
                // it was returned.
                p->handle = simp_gems[i].handle;
                return 0;
            }
        // The table keeps its own duplicate, so the client may close the descriptor it passed in.
        int mem_fd = fcntl(p->fd, F_DUPFD_CLOEXEC, 0);
        if (mem_fd < 0)
            return -1;
        simp_gem *g = simp_gem_add(fd, mem_fd);
        if (!g) {
            close(mem_fd);
            return simp_fail(ENOMEM);
        }
        p->handle = g->handle;
        return 0;
    }
    case SIMP_DRM_IOCTL_GEM_CLOSE: {
        uint32_t index;
        if (!simp_gem_find(fd, static_cast<simp_drm_gem_close *>(arg)->handle, &index))
            return simp_fail(EINVAL);
        simp_gem_remove(index);
        return 0;
    }
    default:
        return simp_fail(ENOTTY);
    }
}

// Counts table entries, not memory files: a buffer imported on a second DRM descriptor counts
// twice.
uint32_t zuno_sim_drm_live_buffers(void)
{
    pthread_mutex_lock(&simp_lock);
    uint32_t n = simp_gem_count;
    pthread_mutex_unlock(&simp_lock);
    return n;
}
