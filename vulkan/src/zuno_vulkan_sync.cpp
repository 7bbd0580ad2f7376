/* Eventfd sync payloads: the state behind a fence. An eventfd counter that
 * is non-zero means signalled; a payload that lives only on sync-file
 * descriptors keeps its state in an atomic word instead. Waits sleep in
 * ppoll on the descriptors and never hold a lock; the back-end thread
 * signals through vkp_sync_payload_complete_one. */
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "common_context/zuno_cctx.h"
#include "vulkan/src/zuno_vulkan_priv.h"

#define VKPP_NS_PER_S 1000000000ull

static inline void vkpp_state_store(vkp_sync_payload *p, int32_t value)
{
    __atomic_store_n(&p->state, value, __ATOMIC_RELEASE);
}

static inline int32_t vkpp_state_load(const vkp_sync_payload *p)
{
    return __atomic_load_n(&p->state, __ATOMIC_ACQUIRE);
}

void vkp_sync_payload_clear(vkp_sync_payload *payload)
{
    payload->fd = -1;
    payload->savedFd = -1;
}

/* Takes the count out of a signalled eventfd; an unsignalled one is left
 * alone (a read would block). */
static void vkpp_drain(int32_t fd)
{
    struct pollfd pfd = { fd, POLLIN, 0 };
    uint64_t value;
    if (poll(&pfd, 1, 0) > 0 && read(fd, &value, sizeof(value)) < 0)
        return;
}

void vkp_sync_payload_close(vkp_sync_payload *payload)
{
    /* The completing thread's last touch of a payload is its write to the
     * own eventfd. A wait that saw the descriptor ready is ordered after
     * that write only by the kernel, which race detectors cannot see;
     * reading the count back before the close is a hand-off they do see,
     * for one poll and one read per payload closed. */
    const int32_t own = payload->savedFd != -1 ? payload->savedFd : payload->syncFdMode ? -1 : payload->fd;
    if (own != -1)
        vkpp_drain(own);
    if (payload->savedFd != -1)
        close(payload->savedFd);
    if (payload->fd != -1)
        close(payload->fd);
    vkp_sync_payload_clear(payload);
}

int vkp_sync_payload_init(vkp_sync_payload *payload, int signalled, int syncFdMode)
{
    vkpp_state_store(payload, signalled ? 0 : -1);
    payload->completions = 0;
    payload->syncFdMode = syncFdMode ? 1 : 0;
    if (syncFdMode)
        return VKP_OK;
    payload->fd = eventfd(signalled ? 1u : 0u, EFD_CLOEXEC);
    return payload->fd == -1 ? VKP_ERROR_HOST_MEMORY : VKP_OK;
}

void vkp_sync_payload_import_temporary(vkp_sync_payload *payload, int32_t fd)
{
    if (!payload->syncFdMode && payload->savedFd == -1) {
        /* The own eventfd waits aside until the import ends. */
        payload->savedFd = payload->fd;
        vkpp_state_store(payload, 1);
    } else if (payload->fd != -1) {
        close(payload->fd);
    }
    payload->fd = fd;
}

static int vkpp_poll_readable(int32_t fd)
{
    struct pollfd pfd = { fd, POLLIN, 0 };
    const struct timespec zero = { 0, 0 };
    return ppoll(&pfd, 1, &zero, nullptr);
}

bool vkp_sync_payload_is_signalled(const vkp_sync_payload *payload)
{
    if (payload->fd == -1)
        return vkpp_state_load(payload) == 0;
    return vkpp_poll_readable(payload->fd) > 0;
}

int vkp_sync_payload_set(vkp_sync_payload *payload, int signal)
{
    /* Ends a temporary import, and drops the sync file of a sync-fd
     * payload: the new state is the host's, not the file's. */
    if ((payload->syncFdMode || payload->savedFd != -1) && payload->fd != -1) {
        close(payload->fd);
        payload->fd = -1;
        if (payload->savedFd != -1) {
            payload->fd = payload->savedFd;
            payload->savedFd = -1;
        }
    }
    vkpp_state_store(payload, signal ? 0 : -1);
    if (payload->syncFdMode)
        return VKP_OK;

    struct pollfd pfd = { payload->fd, POLLIN, 0 };
    int ready = poll(&pfd, 1, 0);
    if (ready > 0 && !signal) {
        uint64_t value;
        if (read(payload->fd, &value, sizeof(value)) < (ssize_t)sizeof(value))
            return VKP_ERROR_FAILED;
    } else if (ready == 0 && signal) {
        const uint64_t one = 1;
        if (write(payload->fd, &one, sizeof(one)) < (ssize_t)sizeof(one))
            return VKP_ERROR_FAILED;
    }
    return VKP_OK;
}

int vkp_sync_payload_complete_one(vkp_sync_payload *payload)
{
    int status = VKP_OK;
    if (__atomic_fetch_sub(&payload->state, 1, __ATOMIC_ACQ_REL) == 1) {
        const uint64_t one = 1;
        if (write(payload->fd, &one, sizeof(one)) < (ssize_t)sizeof(one))
            status = VKP_ERROR_FAILED;
    }
    /* The last touch of the payload: a destroy waiting for this frees
     * nothing this thread still uses. */
    __atomic_sub_fetch(&payload->completions, 1, __ATOMIC_RELEASE);
    return status;
}

void vkp_sync_payload_wait_completions(const vkp_sync_payload *payload)
{
    while (__atomic_load_n(&payload->completions, __ATOMIC_ACQUIRE) > 0) {
        const struct timespec pause = { 0, 100000 };
        nanosleep(&pause, nullptr);
    }
}

int32_t vkp_sync_payload_export(vkp_sync_payload *payload)
{
    int32_t fd = payload->fd;
    payload->fd = -1;
    vkpp_state_store(payload, -1);
    return fd;
}

/* Elapsed time only: the monotonic clock, which no one sets. */
static uint64_t vkpp_now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * VKPP_NS_PER_S + (uint64_t)ts.tv_nsec;
}

/* Splits a time-out into a timespec; UINT64_MAX-sized time-outs still fit
 * a 32-bit time_t because they are capped at the type's maximum. */
static struct timespec vkpp_timespec(uint64_t ns)
{
    struct timespec ts;
    uint64_t seconds = ns / VKPP_NS_PER_S;
    const uint64_t max_seconds = sizeof(time_t) == 4 ? 0x7FFFFFFFull : 0x7FFFFFFFFFFFFFFFull;
    ts.tv_sec = (time_t)(seconds > max_seconds ? max_seconds : seconds);
    ts.tv_nsec = (long)(ns % VKPP_NS_PER_S);
    return ts;
}

int vkp_sync_payloads_wait_all(vkp_sync_payload *const *payloads, uint32_t count, uint64_t timeout)
{
    int status = VKP_OK;
    for (uint32_t i = 0; i < count; ++i) {
        const vkp_sync_payload *p = payloads[i];
        const uint64_t t0 = vkpp_now_ns();
        if (p->fd == -1) {
            /* Nothing to sleep on: a state that is not signalled now will
             * not become so without a descriptor. */
            if (vkpp_state_load(p) != 0)
                return VKP_TIMEOUT;
            status = VKP_OK;
        } else {
            struct pollfd pfd = { p->fd, POLLIN, 0 };
            const struct timespec ts = vkpp_timespec(timeout);
            int r;
            do {
                r = ppoll(&pfd, 1, &ts, nullptr);
            } while (r < 0 && errno == EINTR);
            if (r == 0)
                return VKP_TIMEOUT;
            if (r < 0)
                return VKP_ERROR_FAILED;
            status = VKP_OK;
        }
        if (timeout != 0) {
            const uint64_t elapsed = vkpp_now_ns() - t0;
            timeout = elapsed >= timeout ? 0 : timeout - elapsed;
        }
    }
    return status;
}

int vkp_sync_payloads_wait_any(const vkp_host_allocator *allocator,
                               vkp_sync_payload *const *payloads, uint32_t count,
                               uint64_t timeout, int32_t *index)
{
    *index = -1;
    if (count == 0) {
        const struct timespec ts = vkpp_timespec(timeout);
        ppoll(nullptr, 0, &ts, nullptr);
        return VKP_TIMEOUT;
    }
    auto *fds = static_cast<struct pollfd *>(allocator->pfnAllocation(
        allocator->pUserData, (size_t)count * sizeof(struct pollfd), 4, allocator->scope));
    if (!fds)
        return VKP_ERROR_HOST_MEMORY;
    int status = VKP_TIMEOUT;
    bool answered = false;
    for (uint32_t i = 0; i < count; ++i) {
        const vkp_sync_payload *p = payloads[i];
        if (p->fd == -1 && vkpp_state_load(p) == 0) {
            *index = (int32_t)i;
            status = VKP_OK;
            answered = true;
            break;
        }
        fds[i] = { p->fd, POLLIN, 0 };
    }
    if (!answered) {
        const struct timespec ts = vkpp_timespec(timeout);
        int r;
        do {
            r = ppoll(fds, count, &ts, nullptr);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            status = VKP_ERROR_FAILED;
        } else if (r > 0) {
            for (uint32_t i = 0; i < count; ++i)
                if (fds[i].revents) {
                    *index = (int32_t)i;
                    status = VKP_OK;
                    break;
                }
        }
    }
    allocator->pfnFree(allocator->pUserData, fds);
    return status;
}

/* ---- Soft events --------------------------------------------------------- */

static volatile uint32_t *vkpp_event_word(const vkp_soft_event *event)
{
    return reinterpret_cast<volatile uint32_t *>(static_cast<uintptr_t>(event->handle.gpu_va));
}

int vkp_soft_event_init(vkp_soft_event *event, vkp_device_backend *backend)
{
    int status = cmem_tagged_alloc(&backend->event_heap, &event->handle);
    if (status != VKP_OK)
        return status;
    *vkpp_event_word(event) = 0;
    event->owner = backend;
    return VKP_OK;
}

void vkp_soft_event_term(vkp_soft_event *event)
{
    if (event->owner)
        cmem_tagged_free(&event->handle);
    event->owner = nullptr;
}

bool vkp_soft_event_is_set(const vkp_soft_event *event)
{
    return __atomic_load_n(vkpp_event_word(event), __ATOMIC_ACQUIRE) != 0;
}

int vkp_soft_event_set(vkp_soft_event *event)
{
    return base_soft_event_set(&event->owner->ctx->base, event->handle.gpu_va) == BASE_OK
        ? VKP_OK
        : VKP_ERROR_FAILED;
}

int vkp_soft_event_reset(vkp_soft_event *event)
{
    return base_soft_event_reset(&event->owner->ctx->base, event->handle.gpu_va) == BASE_OK
        ? VKP_OK
        : VKP_ERROR_FAILED;
}
