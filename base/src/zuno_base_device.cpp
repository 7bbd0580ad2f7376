/* The device node: open with the interface-version handshake, close, and the
 * process-wide list of open device descriptors that a forked child closes. */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/src/zuno_base_priv.h"
#include "cdbg/zuno_cdbg.h"
#include "cutils/cstr/zuno_cutils_cstr.h"
#include "osu/zuno_osu.h"

// Opens the device node, agrees on an interface version with the kernel, and records each opened
// descriptor in a process-wide list guarded by one mutex. The list decides what may be closed:
// closing looks the descriptor up there first, and a forked child closes everything on it and
// empties it. The fork handler is registered on the first open that gets past the handshake,
// before its descriptor is listed.
struct basep_device_node {
    basep_device_node *next;
    int32_t fd;
};

/* The process's open device descriptors. Plain static storage: trivially
 * destructible, valid before any constructor runs. */
static pthread_mutex_t basep_device_list_mutex = PTHREAD_MUTEX_INITIALIZER;
static basep_device_node *basep_device_list_head;
static uint32_t basep_device_list_count;
static bool basep_device_fork_handler_registered;

void base_device_fork_child(void)
{
    /* Only the forking thread exists in the child; another thread may have
     * held the list mutex at the fork, so it is made new rather than taken. */
    pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    basep_device_list_mutex = fresh;
    const base_platform_ops *ops = base_platform_get_ops();
    basep_device_node *node = basep_device_list_head;
    while (node) {
        // Read before the node is freed.
        basep_device_node *next = node->next;
        // This closes the child's copy of the descriptor; the parent's stays open.
        ops->close(node->fd);
        free(node);
        node = next;
    }
    basep_device_list_head = nullptr;
    basep_device_list_count = 0;
}

uint32_t base_device_list_count(void)
{
    pthread_mutex_lock(&basep_device_list_mutex);
    uint32_t count = basep_device_list_count;
    pthread_mutex_unlock(&basep_device_list_mutex);
    return count;
}

int base_device_open(uint32_t device_nr, base_uk_version *version, int32_t *fd_out)
{
    const base_platform_ops *ops = base_platform_get_ops();
    char path[16];
    if (cutils_cstr_snprintf(path, sizeof(path), "%s%d", BASE_DEVICE_PATH, (int)device_nr) < 0)
        return BASE_DEVICE_FAILED;

    // Non-blocking mode lets a read for job events return EAGAIN at once when the queue is empty.
    int fd = ops->open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return BASE_DEVICE_FAILED;

    struct stat st;
    // A node that is not a character device is turned away before any request is sent to it.
    if (ops->fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        ops->close(fd);
        return BASE_DEVICE_FAILED;
    }

    // Carries the caller's version in and the kernel's version out.
    base_kernel_version kver = { version->major, version->minor };
    if (ops->ioctl(fd, BASE_IOCTL_VERSION_CHECK, &kver) != 0) {
        ops->close(fd);
        return BASE_DEVICE_FAILED;
    }
    // The majors must be equal and the kernel's minor must be at least the caller's. For a caller
    // at 10.3, kernel 10.5 passes, while 10.2 and 11.0 are refused. A refusal hands the kernel's
    // version back through the same argument.
    if (kver.major != version->major || kver.minor < version->minor) {
        cdbg_print_info_message("file %s is not of a compatible version (user %d.%d, kernel %d.%d)\n",
                                path, version->major, version->minor, kver.major, kver.minor);
        version->major = kver.major;
        version->minor = kver.minor;
        *fd_out = -1;
        ops->close(fd);
        return BASE_DEVICE_VERSION_MISMATCH;
    }

    pthread_mutex_lock(&basep_device_list_mutex);
    // The mutex also guards this flag, so two first opens cannot both register. A failed
    // registration leaves it false and the next open tries again.
    if (!basep_device_fork_handler_registered) {
        if (osup_atfork_register(nullptr, nullptr, base_device_fork_child) != 0) {
            pthread_mutex_unlock(&basep_device_list_mutex);
            ops->close(fd);
            return BASE_DEVICE_FAILED;
        }
        basep_device_fork_handler_registered = true;
    }
    basep_device_node *node = static_cast<basep_device_node *>(malloc(sizeof(*node)));
    if (!node) {
        pthread_mutex_unlock(&basep_device_list_mutex);
        ops->close(fd);
        return BASE_DEVICE_FAILED;
    }
    node->fd = fd;
    node->next = basep_device_list_head;
    basep_device_list_head = node;
    basep_device_list_count++;
    pthread_mutex_unlock(&basep_device_list_mutex);

    // The caller learns the kernel's minor, which may be higher than the one it asked for.
    version->minor = kver.minor;
    *fd_out = fd;
    return BASE_DEVICE_OPENED;
}

// A descriptor that is not on the list is left alone, which covers -1 and, in a forked child,
// those the fork handler has already closed. The caller's variable is not changed; callers here
// set it to -1 themselves.
void base_device_close(int32_t *fd)
{
    pthread_mutex_lock(&basep_device_list_mutex);
    // Walking by the address of the link lets the head and a later node be unlinked by the same
    // assignment.
    for (basep_device_node **link = &basep_device_list_head; *link; link = &(*link)->next) {
        basep_device_node *node = *link;
        if (node->fd != *fd)
            continue;
        *link = node->next;
        basep_device_list_count--;
        free(node);
        // The number can be reused as soon as it is closed, so its node leaves the list first.
        base_platform_get_ops()->close(*fd);
        break;
    }
    pthread_mutex_unlock(&basep_device_list_mutex);
}
