/* Sync timeline streams, fence descriptors, the kernel's timeline stream and
 * the remaining small requests, plus debugging facilities. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/src/zuno_base_priv.h"
#include "cutils/cstr/zuno_cutils_cstr.h"

/* The name must fit 31 characters with any process id, so the object's
 * address is printed without zero padding (a padded pointer alone takes 18
 * characters and would leave no room for a 6- or 7-digit process id). */
int base_stream_name(char name[32], int pid, const void *object)
{
    // Larger than the result, so an overlong name shows up as a length above 31 instead of being
    // cut. A 7-digit process id with a 12-digit address takes 7 + 7 + 3 + 12 = 29 characters and
    // fits.
    char text[64];
    // The whole field goes to the kernel, so the bytes after the text must not hold stack
    // contents.
    memset(name, 0, 32);
    int len = cutils_cstr_snprintf(text, sizeof(text), "zunotl_%d_0x%llx", pid,
                                   (unsigned long long)(uintptr_t)object);
    if (len < 0)
        return BASE_ERROR_FAILED;
    if (len > 31)
        return BASE_ERROR_OUT_OF_MEMORY;
    // The terminator is not copied; it comes from the clearing above, as at most 31 of the 32
    // bytes are overwritten.
    memcpy(name, text, (size_t)len);
    return BASE_OK;
}

// The request returns the new descriptor as its result. On failure the caller's variable keeps its
// old value.
int base_stream_create(base_context *ctx, int32_t *fd, const void *object)
{
    base_kernel_stream_create req;
    int status = base_stream_name(req.name, (int)getpid(), object);
    if (status != BASE_OK)
        return status;
    int ret = basep_ioctl(ctx, BASE_IOCTL_STREAM_CREATE, &req);
    if (ret < 0)
        return BASE_ERROR_FAILED;
    *fd = ret;
    return BASE_OK;
}

void base_stream_close(int32_t *fd)
{
    base_fence_close(fd);   /* the same -9 convention */
}

// Makes no kernel request. The stream's number is copied, not duplicated, so the record does not
// keep the stream open.
int base_stream_get_fence_fd(int32_t *stream_fd, base_fence_record *fence)
{
    fence->fence_fd = -1;
    fence->stream_fd = *stream_fd;
    return BASE_OK;
}

// A negative descriptor is skipped and the variable is marked as empty afterwards, so a repeated
// call closes nothing.
void base_fence_close(int32_t *fd)
{
    if (*fd >= 0)
        base_platform_get_ops()->close(*fd);
    *fd = BASE_FD_NONE;
}

// The caller owns the new descriptor. Failure gives -1, not BASE_FD_NONE; base_fence_close accepts
// both.
int32_t base_fence_dup(const int32_t *fd)
{
    return fcntl(*fd, F_DUPFD_CLOEXEC, 0);
}

// The kernel validates a private duplicate, so the external descriptor stays the caller's to close
// whatever the outcome. If validation fails, the duplicate is closed here.
int base_fence_import(base_context *ctx, int32_t *fd, int32_t external_fd)
{
    int32_t dup_fd = fcntl(external_fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) {
        *fd = BASE_FD_NONE;
        return BASE_ERROR_FAILED;
    }
    base_kernel_fence_validate req = { dup_fd };
    if (basep_ioctl(ctx, BASE_IOCTL_FENCE_VALIDATE, &req) != 0) {
        base_platform_get_ops()->close(dup_fd);
        *fd = BASE_FD_NONE;
        return BASE_ERROR_FAILED;
    }
    *fd = dup_fd;
    return BASE_OK;
}

// BASE_OK alone does not mean a stream was obtained: the caller must also check that the
// descriptor is not -1.
int base_tl_acquire(base_context *ctx, uint32_t flags, int32_t *fd)
{
    base_kernel_tlstream_acquire req = { flags };
    int ret = basep_ioctl(ctx, BASE_IOCTL_TLSTREAM_ACQUIRE, &req);
    if (ret >= 0) {
        *fd = ret;
        return BASE_OK;
    }
    // No other call may come between the request and this test, as it could overwrite errno.
    if (errno == EBUSY) {
        /* The kernel's timeline is attached to another process. */
        *fd = -1;
        return BASE_OK;
    }
    return BASE_ERROR_FAILED;
}

int base_tl_flush(base_context *ctx)
{
    return basep_ioctl_status(ctx, BASE_IOCTL_TLSTREAM_FLUSH, nullptr);
}

int base_disjoint_query(base_context *ctx, uint32_t *counter)
{
    base_kernel_disjoint_query req = {};
    if (basep_ioctl(ctx, BASE_IOCTL_DISJOINT_QUERY, &req) != 0)
        return BASE_ERROR_FAILED;
    *counter = req.counter;
    return BASE_OK;
}

#define BASEP_VERSION_PREFIX "U:v13a0-01rel0 "
// Counts the characters without the terminating zero; the assertion below keeps it in step with
// the text.
#define BASEP_VERSION_PREFIX_LEN 15u
static_assert(sizeof(BASEP_VERSION_PREFIX) - 1 == BASEP_VERSION_PREFIX_LEN, "driver version prefix");

// Meant to be called twice: with a null buffer it reports the size needed, then it fills a buffer
// of that size. If the kernel answers 20, the first call gives 35, and the second leaves 35 - 15 =
// 20 bytes for the kernel's text. A failed second call may already have written the prefix.
int base_get_driver_version(base_context *ctx, char *buffer, uint64_t *length)
{
    base_kernel_get_ddk_version req = {};
    if (!buffer) {
        int ret = basep_ioctl(ctx, BASE_IOCTL_GET_DDK_VERSION, &req);
        if (ret < 0)
            return BASE_ERROR_FAILED;
        *length = (uint64_t)ret + BASEP_VERSION_PREFIX_LEN;
        return BASE_OK;
    }
    uint64_t size = *length;
    if (size < BASEP_VERSION_PREFIX_LEN)
        return BASE_ERROR_FAILED;
    memcpy(buffer, BASEP_VERSION_PREFIX, BASEP_VERSION_PREFIX_LEN);
    uint64_t room = size - BASEP_VERSION_PREFIX_LEN;
    req.version_buffer = basep_ptr_to_u64(buffer + BASEP_VERSION_PREFIX_LEN);
    // The kernel's size field has 32 bits. A plain cast would turn a room of 0x100000000 into 0,
    // so larger values are capped.
    req.size = room > UINT32_MAX ? UINT32_MAX : (uint32_t)room;
    int ret = basep_ioctl(ctx, BASE_IOCTL_GET_DDK_VERSION, &req);
    // The total is checked again, so the reported length never exceeds the caller's buffer.
    if (ret < 0 || (uint64_t)ret + BASEP_VERSION_PREFIX_LEN > size)
        return BASE_ERROR_FAILED;
    *length = (uint64_t)ret + BASEP_VERSION_PREFIX_LEN;
    return BASE_OK;
}

int base_jit_init(base_context *ctx, uint64_t va_pages, uint8_t max_allocations, uint8_t trim_level)
{
    base_kernel_jit_init req = {};
    req.va_pages = va_pages;
    req.max_allocations = max_allocations;
    req.trim_level = trim_level;
    return basep_ioctl_status(ctx, BASE_IOCTL_MEM_JIT_INIT, &req);
}

void base_get_context_id(base_context *ctx, uint32_t *id)
{
    // Cleared so that the id reads as 0 unless the request fills it in.
    base_kernel_get_context_id req = {};
    basep_ioctl(ctx, BASE_IOCTL_GET_CONTEXT_ID, &req);
    *id = req.id;
}

int base_mem_profile_add(base_context *ctx, const char *text, uint32_t length)
{
    base_kernel_mem_profile_add req = { basep_ptr_to_u64(text), length, 0 };
    return basep_ioctl_status(ctx, BASE_IOCTL_MEM_PROFILE_ADD, &req);
}

int base_sticky_resource_map(base_context *ctx, uint64_t count, const uint64_t *gpu_addrs)
{
    // Only the array's address is passed, so the array must stay valid during the call.
    base_kernel_sticky_resource req = { count, basep_ptr_to_u64(gpu_addrs) };
    return basep_ioctl_status(ctx, BASE_IOCTL_STICKY_RESOURCE_MAP, &req);
}

int base_sticky_resource_unmap(base_context *ctx, uint64_t count, const uint64_t *gpu_addrs)
{
    base_kernel_sticky_resource req = { count, basep_ptr_to_u64(gpu_addrs) };
    return basep_ioctl_status(ctx, BASE_IOCTL_STICKY_RESOURCE_UNMAP, &req);
}

/* ---- Debugging facilities (nothing in the driver calls them) ---------- */

int base_aux_map(base_context *ctx, uint64_t pages)
{
    size_t bytes;
    if (!basep_pages_to_bytes(pages, &bytes))
        return BASE_ERROR_OUT_OF_MEMORY;
    void *p = base_platform_get_ops()->mmap(nullptr, bytes, PROT_READ, MAP_SHARED, ctx->fd,
                                            BASE_MEM_MAP_AUX_OFFSET);
    if (basep_map_failed(p))
        return BASE_ERROR_FAILED;
    ctx->aux_mapping = p;
    ctx->aux_page_count = pages;
    return BASE_OK;
}

void base_aux_unmap(base_context *ctx)
{
    // The byte count cannot overflow here, as base_aux_map accepted the same page count.
    if (ctx->aux_mapping)
        base_platform_get_ops()->munmap(ctx->aux_mapping, (size_t)(ctx->aux_page_count * BASE_PAGE_SIZE));
    ctx->aux_mapping = nullptr;
    ctx->aux_page_count = 0;
}

// The context does not record this mapping; the caller keeps the pointer and the size for
// base_ro_unmap.
void *base_ro_map(base_context *ctx, size_t bytes)
{
    void *p = base_platform_get_ops()->mmap(nullptr, bytes, PROT_READ, MAP_SHARED, ctx->fd,
                                            BASE_MEM_MAP_RO_OFFSET);
    return basep_map_failed(p) ? nullptr : p;
}

void base_ro_unmap(void *mapping, size_t bytes)
{
    if (mapping)
        base_platform_get_ops()->munmap(mapping, bytes);
}

// The flag is a negative one, so walking is on unless it is set. Only the context's copy changes;
// nothing is sent to the kernel.
void base_job_chain_walk_enable(base_context *ctx, bool enable)
{
    if (enable)
        ctx->flags &= ~BASE_CONTEXT_FLAG_NO_CHAIN_WALK;
    else
        ctx->flags |= BASE_CONTEXT_FLAG_NO_CHAIN_WALK;
}

// Follows the links from job to job, mapping one page at a time, and ends at a zero or misaligned
// address or at the first failure. Nothing is reported to the caller.
void base_job_chain_walk(base_context *ctx, uint64_t job)
{
    if ((ctx->flags & BASE_CONTEXT_FLAG_NO_CHAIN_WALK) || job == 0 || (job & 63) != 0)
        return;
    const base_platform_ops *ops = base_platform_get_ops();
    /* A chain that loops would never end; no real chain is this long. */
    for (unsigned steps = 0; steps < 1u << 20; ++steps) {
        // With 4096-byte pages, job 0x12340c0 gives page 0x1234000 and offset 0xc0. Jobs are
        // 64-byte aligned, so the 32 header bytes read below cannot cross into the next page.
        uint64_t page = job & ~(BASE_PAGE_SIZE - 1);
        void *map = basep_mem_map_gpu_read(ctx, page, BASE_PAGE_SIZE);
        if (!map)
            return;
        base_kernel_find_cpu_offset check = {};
        check.in.gpu_addr = page;
        check.in.cpu_addr = basep_ptr_to_u64(map);
        check.in.size = BASE_PAGE_SIZE;
        if (basep_ioctl(ctx, BASE_IOCTL_MEM_FIND_CPU_OFFSET, &check) != 0) {
            ops->munmap(map, BASE_PAGE_SIZE);
            return;
        }
        const uint8_t *header = static_cast<const uint8_t *>(map) + (job & (BASE_PAGE_SIZE - 1));
        uint32_t word16;
        memcpy(&word16, header + 16, sizeof(word16));
        uint64_t next;
        // Bit 0 of the word at offset 16 selects the width of the link at offset 24: 64 bits if
        // set, otherwise 32 bits, widened with zeros.
        if (word16 & 1) {
            memcpy(&next, header + 24, sizeof(next));
        } else {
            uint32_t next32;
            memcpy(&next32, header + 24, sizeof(next32));
            next = next32;
        }
        // The link has been copied out by now, so the page can go before the next one is mapped.
        ops->munmap(map, BASE_PAGE_SIZE);
        if (next == 0 || (next & 63) != 0)
            return;
        job = next;
    }
}
