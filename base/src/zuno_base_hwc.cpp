/* The hardware-counter reader: a kernel descriptor whose sample buffers are
 * mapped read-only, filled on request or periodically, handed out one at a
 * time and given back. A stop pipe lets another thread end a wait. */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/src/zuno_base_priv.h"
#include "osu/zuno_osu.h"

// Hands out hardware-counter samples one at a time from buffers shared with the kernel. A wait
// polls the kernel descriptor together with the stop pipe and, when a sample is ready, returns a
// pointer into the mapping; the reader then counts as busy until the sample is released. Stopping
// raises a flag, wakes the poll through the pipe and blocks until the reader is idle, so it
// belongs before destruction whenever another thread may be waiting.
struct base_hwc_reader {
    int stop_pipe[2];
    int fd;
    void *mapping;
    size_t mapping_size;
    uint32_t buffer_count;
    // Bytes in one sample buffer, as told by the kernel.
    uint32_t buffer_size;
    uint32_t hw_version;
    // Kept from the wait, because the release must hand the same metadata back.
    base_kernel_hwcnt_reader_metadata last;
    uint32_t busy;          /* atomic: a wait is in progress or a sample is out */
    osup_sync_object idle;  /* set while not busy */
    uint32_t stop;          /* atomic */
};

static int basep_hwc_ioctl(const base_hwc_reader *r, unsigned long request, void *arg)
{
    return base_platform_get_ops()->ioctl(r->fd, request, arg);
}

// Each failure jumps to the label that releases what has been acquired so far, in reverse order,
// so a new step needs its label in the matching place. The caller's pointer is written only on
// success.
int base_hwc_reader_create(base_hwc_reader **reader, base_context *ctx, uint32_t buffer_count, uint32_t jm_bm,
                           uint32_t shader_bm, uint32_t tiler_bm, uint32_t mmu_l2_bm)
{
    const base_platform_ops *ops = base_platform_get_ops();
    base_hwc_reader *r = static_cast<base_hwc_reader *>(calloc(1, sizeof(base_hwc_reader)));
    if (!r)
        return BASE_ERROR_FAILED;
    base_kernel_hwcnt_reader_setup setup = { buffer_count, jm_bm, shader_bm, tiler_bm, mmu_l2_bm };
    uint32_t value = 1;
    r->fd = basep_ioctl(ctx, BASE_IOCTL_HWCNT_READER_SETUP, &setup);
    if (r->fd < 0)
        goto fail_record;
    if (basep_hwc_ioctl(r, BASE_HWCNT_READER_GET_API_VERSION, &value) != 0 || value != 1 ||
        basep_hwc_ioctl(r, BASE_HWCNT_READER_GET_BUFFER_SIZE, &r->buffer_size) != 0 ||
        basep_hwc_ioctl(r, BASE_HWCNT_READER_GET_HWVER, &r->hw_version) != 0 || r->buffer_size == 0)
        goto fail_fd;
    r->buffer_count = buffer_count;
    // Two 32-bit factors cannot overflow 64 bits, so the test is exact even where size_t has 32
    // bits.
    if ((uint64_t)buffer_count * r->buffer_size > SIZE_MAX)
        goto fail_fd;
    r->mapping_size = (size_t)buffer_count * r->buffer_size;
    // A single mapping holds all the buffers back to back; buffer i starts at i * buffer_size.
    r->mapping = ops->mmap(nullptr, r->mapping_size, PROT_READ, MAP_PRIVATE, r->fd, 0);
    if (basep_map_failed(r->mapping))
        goto fail_fd;
    r->stop = 0;
    if (pipe2(r->stop_pipe, O_CLOEXEC) != 0)
        goto fail_map;
    if (osup_sync_object_init(&r->idle) != 0)
        goto fail_pipe;
    osup_sync_object_set_and_broadcast(&r->idle);
    *reader = r;
    return BASE_OK;

fail_pipe:
    close(r->stop_pipe[0]);
    close(r->stop_pipe[1]);
fail_map:
    ops->munmap(r->mapping, r->mapping_size);
fail_fd:
    ops->close(r->fd);
fail_record:
    free(r);
    return BASE_ERROR_FAILED;
}

static void basep_hwc_idle(base_hwc_reader *r)
{
    // Cleared before the broadcast, so a stopping thread that wakes up finds the reader idle.
    __atomic_store_n(&r->busy, 0, __ATOMIC_RELEASE);
    osup_sync_object_set_and_broadcast(&r->idle);
}

// BASE_OK with null data means the time ran out. BASE_OK with data obliges the caller to release
// the sample. A stop, a poll error or a refused buffer gives BASE_ERROR_FAILED. A negative timeout
// waits without limit.
int base_hwc_reader_wait(base_hwc_reader *r, base_hwc_sample *sample, int32_t timeout_ms)
{
    __atomic_store_n(&r->busy, 1, __ATOMIC_RELEASE);
    sample->data = nullptr;
    int status = BASE_ERROR_FAILED;
    if (!__atomic_load_n(&r->stop, __ATOMIC_ACQUIRE)) {
        struct pollfd fds[2] = { { r->stop_pipe[0], POLLIN, 0 }, { r->fd, POLLIN, 0 } };
        int ret;
        do
            ret = base_platform_get_ops()->poll(fds, 2, timeout_ms < 0 ? -1 : timeout_ms);
        while (ret < 0 && errno == EINTR);
        if (ret == 0) {
            status = BASE_OK; /* timed out: no sample */
        } else if (ret > 0 && !fds[0].revents &&
                   basep_hwc_ioctl(r, BASE_HWCNT_READER_GET_BUFFER, &r->last) == 0 &&
                   r->last.buffer_idx < r->buffer_count) {
            // The index was checked against the buffer count just before. Index 2 with 4096-byte
            // buffers lies 8192 bytes into the mapping.
            sample->data = static_cast<const uint8_t *>(r->mapping) + (size_t)r->last.buffer_idx * r->buffer_size;
            sample->size = r->buffer_size;
            sample->timestamp = r->last.timestamp;
            sample->event = r->last.event_id;
            return BASE_OK; /* busy until released */
        }
    }
    basep_hwc_idle(r);
    return status;
}

// Call this once for each sample obtained, and do not read the data afterwards. If the kernel
// refuses, the reader stays busy.
int base_hwc_reader_release(base_hwc_reader *r)
{
    if (basep_hwc_ioctl(r, BASE_HWCNT_READER_PUT_BUFFER, &r->last) != 0)
        return BASE_ERROR_FAILED;
    basep_hwc_idle(r);
    return BASE_OK;
}

// Blocks until a sample that is out has been released, so the thread holding one must release it
// before calling this. The flag is not lowered again, and later waits fail.
int base_hwc_reader_stop(base_hwc_reader *r)
{
    __atomic_store_n(&r->stop, 1, __ATOMIC_RELEASE);
    uint32_t zero = 0;
    if (write(r->stop_pipe[1], &zero, sizeof(zero)) != (ssize_t)sizeof(zero))
        return BASE_ERROR_FAILED;
    // Cleared before busy is read, so a broadcast that arrives after the check leaves the object
    // set for the wait.
    osup_sync_object_clear(&r->idle);
    while (__atomic_load_n(&r->busy, __ATOMIC_ACQUIRE))
        osup_sync_object_wait(&r->idle);
    return BASE_OK;
}

// Accepts null. Sample pointers die with the mapping.
void base_hwc_reader_destroy(base_hwc_reader *r)
{
    if (!r)
        return;
    const base_platform_ops *ops = base_platform_get_ops();
    osup_sync_object_term(&r->idle);
    close(r->stop_pipe[0]);
    close(r->stop_pipe[1]);
    ops->munmap(r->mapping, r->mapping_size);
    ops->close(r->fd);
    free(r);
}

int base_hwc_reader_dump(base_hwc_reader *r)
{
    return basep_hwc_ioctl(r, BASE_HWCNT_READER_DUMP, nullptr) == 0 ? BASE_OK : BASE_ERROR_FAILED;
}

int base_hwc_reader_set_interval(base_hwc_reader *r, uint32_t interval_ns)
{
    // The interval itself travels in the pointer argument; it is not an address to read from.
    void *arg = reinterpret_cast<void *>((uintptr_t)interval_ns);
    return basep_hwc_ioctl(r, BASE_HWCNT_READER_SET_INTERVAL, arg) == 0 ? BASE_OK : BASE_ERROR_FAILED;
}
