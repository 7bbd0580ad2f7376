/* The base context: creation in stages (a silent pass, then a reporting pass
 * that names the failing stage), and termination. */
#include <string.h>
#include <sys/mman.h>

#include "base/src/zuno_base_priv.h"
#include "cdbg/zuno_cdbg.h"

// Builds a base context by walking a fixed table of stages, each relying on what earlier ones left
// in the context. The device descriptor comes first, because the tracking mapping, the kernel
// flags and the property reads all go through it. When a stage fails, those before it are undone
// in reverse and the walk is repeated with reporting on. Termination releases the same resources,
// also in reverse, after switching the counters off while the descriptor is still open.
struct basep_stage {
    const char *name;
    int (*init)(base_context *ctx, bool verbose); /* 1 done, 0 failed */
    // Null for a stage that leaves nothing to release.
    void (*term)(base_context *ctx);
};

static int basep_stage_open(base_context *ctx, bool)
{
    base_uk_version version = { BASE_UK_VERSION_MAJOR, BASE_UK_VERSION_MINOR };
    int32_t fd = -1;
    if (base_device_open(0, &version, &fd) != BASE_DEVICE_OPENED)
        return 0;
    ctx->fd = fd;
    return 1;
}

static void basep_stage_open_undo(base_context *ctx)
{
    base_device_close(&ctx->fd);
    ctx->fd = -1;
}

static int basep_stage_tracking(base_context *ctx, bool)
{
    void *page = base_platform_get_ops()->mmap(nullptr, BASE_PAGE_SIZE, PROT_NONE, MAP_SHARED,
                                               ctx->fd, BASE_MEM_MAP_TRACKING_HANDLE);
    if (basep_map_failed(page))
        return 0;
    ctx->tracking_page = page;
    return 1;
}

static void basep_stage_tracking_undo(base_context *ctx)
{
    base_platform_get_ops()->munmap(ctx->tracking_page, BASE_PAGE_SIZE);
    ctx->tracking_page = nullptr;
}

static int basep_stage_flags(base_context *ctx, bool)
{
    // Only bit 1 of the creation flags reaches the kernel: flags of 3 are sent as 2.
    base_kernel_set_flags req = { ctx->flags & 2u };
    return basep_ioctl(ctx, BASE_IOCTL_SET_FLAGS, &req) == 0;
}

static int basep_stage_props(base_context *ctx, bool)
{
    // The parser writes only the properties the kernel lists, so clearing first makes a missing
    // one read as zero.
    memset(&ctx->gpu_props, 0, sizeof(ctx->gpu_props));
    return base_gpu_props_read(ctx, &ctx->gpu_props) == BASE_OK;
}

static int basep_stage_compat(base_context *ctx, bool verbose)
{
    return base_gpu_compat_check(&ctx->gpu_props, verbose, 0);
}

static int basep_stage_dispatch(base_context *ctx, bool)
{
    // A null mapping makes base_aux_unmap do nothing until base_aux_map has succeeded.
    ctx->aux_mapping = nullptr;
    return pthread_mutex_init(&ctx->dispatch_mutex, nullptr) == 0;
}

static void basep_stage_dispatch_undo(base_context *ctx)
{
    pthread_mutex_destroy(&ctx->dispatch_mutex);
}

static const basep_stage basep_stages[] = {
    { "opening of kernel driver", basep_stage_open, basep_stage_open_undo },
    { "memory mapping of tracking handle", basep_stage_tracking, basep_stage_tracking_undo },
    { "initializing of kernel context flags", basep_stage_flags, nullptr },
    { "allocation of GPU properties", basep_stage_props, nullptr },
    { "DDK compatibility check", basep_stage_compat, nullptr },
    { "initializing of job dispatch context", basep_stage_dispatch, basep_stage_dispatch_undo },
};

// The argument is the number of stages that succeeded, which is also the index of the failed one,
// so the failed stage is not undone. With 3, index 2 has no undo, index 1 unmaps the tracking page
// and index 0 closes the device.
static void basep_stages_undo(base_context *ctx, size_t done)
{
    while (done-- > 0)
        if (basep_stages[done].term)
            basep_stages[done].term(ctx);
}

/* Runs the stages from the start; returns how many succeeded. */
static size_t basep_stages_run(base_context *ctx, bool verbose)
{
    size_t done = 0;
    for (; done < ARRAY_SIZE(basep_stages); ++done)
        if (!basep_stages[done].init(ctx, verbose))
            break;
    return done;
}

int base_context_create(base_context *ctx, uint32_t flags)
{
    ctx->term_notice_sent = 0;
    ctx->counters_enabled = 0;
    ctx->events_read = 0;
    ctx->flags = flags;
    ctx->fd = -1;

    size_t done = basep_stages_run(ctx, false);
    if (done == ARRAY_SIZE(basep_stages))
        return 1;
    basep_stages_undo(ctx, done);

    // The second pass starts from the same values as the first. The descriptor needs no reset: it
    // is -1 already, either from above or from the undo of the open stage.
    ctx->term_notice_sent = 0;
    ctx->counters_enabled = 0;
    ctx->events_read = 0;
    ctx->flags = flags;
    done = basep_stages_run(ctx, true);
    if (done < ARRAY_SIZE(basep_stages)) {
        cdbg_print_info_message("Failed creating base context during %s.", basep_stages[done].name);
        if (done == 0)
            cdbg_print_info_message("Kernel module may not have been loaded");
    }
    /* Creation has failed either way; when the reporting pass got through (a
     * transient failure in the first pass) its stages are released too, so a
     * failed creation never holds a device. */
    basep_stages_undo(ctx, done);
    return 0;
}

// Call this only on a context whose creation returned 1, and once, since the mutex and the
// tracking page are released without a test.
void base_context_term(base_context *ctx)
{
    if (ctx->counters_enabled) {
        base_kernel_hwcnt_enable off = {};
        basep_ioctl(ctx, BASE_IOCTL_HWCNT_ENABLE, &off);
        ctx->counters_enabled = 0;
    }
    pthread_mutex_destroy(&ctx->dispatch_mutex);
    base_platform_get_ops()->munmap(ctx->tracking_page, BASE_PAGE_SIZE);
    ctx->tracking_page = nullptr;
    base_device_close(&ctx->fd);
    ctx->fd = -1;
}
