/* Job submission, job events, the termination notice and soft events. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "base/src/zuno_base_priv.h"
#include "cdbg/zuno_cdbg.h"

// Passes job atoms to the kernel and brings job events back over the context's device descriptor.
// Waiting polls that descriptor and then reads from it, and a failed read is turned into a
// termination event, so a consumer sees an end instead of an error code. The termination notice
// and soft event updates are single requests on the same context.
#define BASEP_ATOM_STRIDE 48u

int base_jd_submit_status(base_context *ctx, const void *atoms, uint32_t count)
{
    base_kernel_job_submit req = { basep_ptr_to_u64(atoms), count, BASEP_ATOM_STRIDE };
    return basep_ioctl_status(ctx, BASE_IOCTL_JOB_SUBMIT, &req);
}

// For callers with no way to handle a refused submission; base_jd_submit_status returns the error
// instead.
void base_jd_submit(base_context *ctx, const void *atoms, uint32_t count)
{
    if (base_jd_submit_status(ctx, atoms, count) != BASE_OK)
        abort();
}

int base_jd_event_fd(const base_context *ctx)
{
    return ctx->fd;
}

// Returns the number of records filled in, with 1 for a failed read. The use of the event
// interface is noted even when the capacity is 0.
uint32_t base_jd_event_read(base_context *ctx, base_jd_event *events, uint32_t capacity)
{
    // Relaxed order is enough for the flag itself but publishes no other data with it.
    __atomic_store_n(&ctx->events_read, 1u, __ATOMIC_RELAXED);
    if (capacity == 0)
        return 0;   /* no room even for the synthesised record */
    ssize_t got = base_platform_get_ops()->read(ctx->fd, events, (size_t)capacity * sizeof(base_jd_event));
    if (got < 0) {
        int err = errno;
        /* A broken stream reads as the kernel's end of event delivery. */
        events[0].event_code = BASE_JD_EVENT_DRV_TERMINATED;
        // Each error yields the same event; EPIPE and EBADF are the two that print nothing.
        if (err == EAGAIN)
            perror("reading from event semaphore fd, events in queue and semaphore count probably out of sync");
        else if (err != EPIPE && err != EBADF)
            perror("read");
        return 1;
    }
    return (uint32_t)((size_t)got / sizeof(base_jd_event));
}

// Blocks without a time limit. A result of 0 is possible, for instance when the poll wakes for
// POLLHUP or POLLERR without POLLIN.
uint32_t base_jd_event_wait_v2(base_context *ctx, base_jd_event *events, uint32_t capacity)
{
    struct pollfd pfd = { ctx->fd, POLLIN, 0 };
    for (;;) {
        int ret = base_platform_get_ops()->poll(&pfd, 1, -1);
        if (ret >= 0)
            break;
        // A signal only interrupts the wait, so polling starts again.
        if (errno == EINTR)
            continue;
        cdbg_print_error(CDBG_CHANNEL_ERROR, "ERROR", BASEP_MODULE,
                         "In file: base/src/zuno_base_gpuif  line: 325", "base_jd_event_wait_v2",
                         "Error polling for CMAR events, error no %d", errno);
        cdbg_fatal_abort();
    }
    if (!(pfd.revents & POLLIN))
        return 0;
    return base_jd_event_read(ctx, events, capacity);
}

void base_jd_event_term(base_context *ctx)
{
    // Set before the request, so the flag is already up when the kernel acts on it.
    __atomic_store_n(&ctx->term_notice_sent, 1u, __ATOMIC_RELAXED);
    if (basep_ioctl(ctx, BASE_IOCTL_POST_TERM, nullptr) != 0) {
        cdbg_print_error(CDBG_CHANNEL_ERROR, "ERROR", BASEP_MODULE,
                         "In file: base/src/zuno_base_gpuif  line: 288", "base_jd_event_term",
                         "Could not notify message handler of driver termination. As a result, "
                         "your application may not terminate properly.");
        cdbg_fatal_abort();
    }
}

static int basep_soft_event_update(base_context *ctx, uint64_t gpu_addr, uint32_t state)
{
    base_kernel_soft_event_update req = { gpu_addr, state, 0 };
    return basep_ioctl_status(ctx, BASE_IOCTL_SOFT_EVENT_UPDATE, &req);
}

int base_soft_event_set(base_context *ctx, uint64_t gpu_addr)
{
    return basep_soft_event_update(ctx, gpu_addr, 1);
}

int base_soft_event_reset(base_context *ctx, uint64_t gpu_addr)
{
    return basep_soft_event_update(ctx, gpu_addr, 0);
}
