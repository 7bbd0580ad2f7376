/* Kernel memory requests and the base_mem_handle word that names every GPU
 * allocation: address in bits 12..63, tag in bits 0..11. */
#include <errno.h>
#include <sys/mman.h>

#include "base/src/zuno_base_priv.h"
#include "osu/zuno_osu.h"

static uint32_t basep_tag_access(uint64_t result_flags)
{
    uint32_t tag = 0;
    if (result_flags & BASE_MEM_PROT_CPU_RD)
        tag |= BASE_MEM_HANDLE_CPU_RD;
    if (result_flags & BASE_MEM_PROT_CPU_WR)
        tag |= BASE_MEM_HANDLE_CPU_WR;
    if (result_flags & (BASE_MEM_COHERENT_LOCAL | BASE_MEM_COHERENT_SYSTEM))
        tag |= BASE_MEM_HANDLE_COHERENT;
    return tag;
}

static int basep_prot(bool read, bool write)
{
    return (read ? PROT_READ : 0) | (write ? PROT_WRITE : 0);
}

/* Maps memory at creation; on failure frees it again and returns null. */
static void *basep_map_at_creation(base_context *ctx, uint64_t va_pages, uint64_t result_flags,
                                   uint64_t gpu_va)
{
    const base_platform_ops *ops = base_platform_get_ops();
    size_t bytes;
    void *p = MAP_FAILED;
    if (basep_pages_to_bytes(va_pages, &bytes))
        p = ops->mmap(nullptr, bytes,
                      basep_prot(result_flags & BASE_MEM_PROT_CPU_RD, result_flags & BASE_MEM_PROT_CPU_WR),
                      MAP_SHARED, ctx->fd, gpu_va);
    if (basep_map_failed(p)) {
        base_kernel_mem_free req = { gpu_va };
        basep_ioctl(ctx, BASE_IOCTL_MEM_FREE, &req);
        return nullptr;
    }
    return p;
}

base_mem_handle base_mem_alloc(base_context *ctx, uint64_t va_pages, uint64_t commit_pages,
                               uint64_t extent, uint32_t flags)
{
    if (flags & BASE_MEM_EXTERNAL_FD) {
        int fd = osup_memory_fd_create(va_pages);
        if (fd < 0)
            return 0;
        base_mem_handle h = base_mem_import(ctx, BASE_MEM_IMPORT_TYPE_DMA_BUF, &fd, flags, 0, nullptr);
        osup_fd_close(fd);
        return h;
    }
    base_kernel_mem_alloc req = {};
    req.in.va_pages = va_pages;
    req.in.commit_pages = commit_pages;
    req.in.extent = extent;
    req.in.flags = (flags & 0x1fbfffu) | ((flags & BASE_MEM_PROT_GPU_EX) ? BASE_MEM_PROT_GPU_RD : 0u);
    if (basep_ioctl(ctx, BASE_IOCTL_MEM_ALLOC, &req) != 0)
        return 0;
    uint64_t f = req.out.flags;
    uint64_t tag = BASE_MEM_HANDLE_VALID | BASE_MEM_HANDLE_MAPPABLE | basep_tag_access(f);
    if (f & BASE_MEM_SAME_VA) {
        void *p = basep_map_at_creation(ctx, va_pages, f, req.out.gpu_va);
        if (!p)
            return 0;
        return basep_ptr_to_u64(p) | tag | BASE_MEM_HANDLE_SAME_VA | BASE_MEM_HANDLE_CPU_MAPPED;
    }
    return req.out.gpu_va | tag;
}

base_mem_handle base_mem_import(base_context *ctx, uint32_t type, void *source, uint32_t flags,
                                uint32_t extra_pages, uint64_t *va_pages)
{
    base_kernel_mem_import req = {};
    req.in.flags = flags;
    req.in.phandle = basep_ptr_to_u64(source);
    req.in.type = type;
    req.in.extra_pages = extra_pages;
    if (basep_ioctl(ctx, BASE_IOCTL_MEM_IMPORT, &req) != 0)
        return 0;
    uint64_t f = req.out.flags;
    uint64_t pages = req.out.va_pages;
    uint64_t tag = BASE_MEM_HANDLE_VALID | BASE_MEM_HANDLE_MAPPABLE | BASE_MEM_HANDLE_IMPORTED |
                   basep_tag_access(f);
    uint64_t address;
    if (f & (BASE_MEM_SAME_VA | BASE_MEM_NEED_MMAP)) {
        void *p = basep_map_at_creation(ctx, pages, f, req.out.gpu_va);
        if (!p)
            return 0;
        address = basep_ptr_to_u64(p);
        tag |= BASE_MEM_HANDLE_CPU_MAPPED;
        if (f & BASE_MEM_SAME_VA)
            tag |= BASE_MEM_HANDLE_SAME_VA;
    } else {
        if (req.out.gpu_va == 0)
            return 0;
        address = req.out.gpu_va;
    }
    if (va_pages)
        *va_pages = pages;
    return address | tag;
}

base_mem_handle base_mem_alias(base_context *ctx, uint32_t flags, uint64_t stride, uint64_t nents,
                               const base_kernel_alias_entry *entries, uint64_t *va_pages)
{
    base_kernel_mem_alias req = {};
    req.in.flags = flags;
    req.in.stride = stride;
    req.in.nents = nents;
    req.in.aliasing_info = basep_ptr_to_u64(entries);
    if (basep_ioctl(ctx, BASE_IOCTL_MEM_ALIAS, &req) != 0)
        return 0;
    uint64_t f = req.out.flags;
    *va_pages = req.out.va_pages;
    if (f & BASE_MEM_NEED_MMAP) {
        void *p = basep_map_at_creation(ctx, req.out.va_pages, f, req.out.gpu_va);
        if (!p)
            return 0;
        return basep_ptr_to_u64(p) | BASE_MEM_HANDLE_VALID | BASE_MEM_HANDLE_CPU_MAPPED;
    }
    return req.out.gpu_va | BASE_MEM_HANDLE_VALID;
}

void base_mem_free(base_context *ctx, base_mem_handle handle, uint64_t pages)
{
    uint64_t address = BASE_MEM_HANDLE_ADDRESS(handle);
    if (handle & BASE_MEM_HANDLE_CPU_MAPPED) {
        base_platform_get_ops()->munmap(reinterpret_cast<void *>((uintptr_t)address),
                                        (size_t)(pages * BASE_PAGE_SIZE));
        return;
    }
    base_kernel_mem_free req = { address };
    basep_ioctl(ctx, BASE_IOCTL_MEM_FREE, &req);
}

int base_mem_commit(base_context *ctx, base_mem_handle handle, uint64_t pages)
{
    base_kernel_mem_commit req = { BASE_MEM_HANDLE_ADDRESS(handle), pages };
    if (basep_ioctl(ctx, BASE_IOCTL_MEM_COMMIT, &req) == 0)
        return 0;
    return errno == ENOMEM ? -2 : -4;
}

static int basep_mem_query(base_context *ctx, base_mem_handle handle, uint64_t query, uint64_t *value)
{
    base_kernel_mem_query req = {};
    req.in.gpu_addr = BASE_MEM_HANDLE_ADDRESS(handle);
    req.in.query = query;
    if (basep_ioctl(ctx, BASE_IOCTL_MEM_QUERY, &req) != 0)
        return BASE_ERROR_FAILED;
    *value = req.out.value;
    return BASE_OK;
}

int base_mem_query_commit(base_context *ctx, base_mem_handle handle, uint64_t *pages)
{
    return basep_mem_query(ctx, handle, BASE_MEM_QUERY_COMMIT_SIZE, pages);
}

int base_mem_query_va_size(base_context *ctx, base_mem_handle handle, uint64_t *pages)
{
    return basep_mem_query(ctx, handle, BASE_MEM_QUERY_VA_SIZE, pages);
}

int base_mem_query_flags(base_context *ctx, base_mem_handle handle, uint32_t *flags)
{
    uint64_t value;
    int status = basep_mem_query(ctx, handle, BASE_MEM_QUERY_FLAGS, &value);
    if (status == BASE_OK)
        *flags = (uint32_t)value;
    return status;
}

int base_mem_flags_change(base_context *ctx, base_mem_handle handle, uint32_t flags, uint32_t mask)
{
    base_kernel_mem_flags_change req = { BASE_MEM_HANDLE_ADDRESS(handle), flags, mask };
    return basep_ioctl_status(ctx, BASE_IOCTL_MEM_FLAGS_CHANGE, &req);
}

void *base_mem_map_cpu(base_context *ctx, base_mem_handle handle, uint64_t first_page, uint64_t pages)
{
    size_t lead, length;
    if (pages == 0 || !(handle & BASE_MEM_HANDLE_MAPPABLE) || pages > UINT64_MAX - first_page ||
        !basep_pages_to_bytes(first_page, &lead) || !basep_pages_to_bytes(first_page + pages, &length))
        return nullptr;
    const base_platform_ops *ops = base_platform_get_ops();
    int prot = basep_prot(handle & BASE_MEM_HANDLE_CPU_RD, handle & BASE_MEM_HANDLE_CPU_WR);
    uint64_t address = BASE_MEM_HANDLE_ADDRESS(handle);
    if ((handle & BASE_MEM_HANDLE_IMPORTED) && first_page != 0) {
        /* Imports are mapped from their start; the leading pages are dropped. */
        void *p = ops->mmap(nullptr, length, prot, MAP_SHARED, ctx->fd, address);
        if (basep_map_failed(p))
            return nullptr;
        ops->munmap(p, lead);
        return static_cast<uint8_t *>(p) + lead;
    }
    void *p = ops->mmap(nullptr, length - lead, prot, MAP_SHARED, ctx->fd, address + lead);
    return basep_map_failed(p) ? nullptr : p;
}

void base_mem_unmap_cpu(base_context *, base_mem_handle, void *ptr, uint64_t pages)
{
    base_platform_get_ops()->munmap(ptr, (size_t)(pages * BASE_PAGE_SIZE));
}

static void basep_mem_sync(base_context *ctx, base_mem_handle handle, void *cpu_addr, uint64_t size,
                           uint8_t direction)
{
    base_kernel_sync req = {};
    req.handle = BASE_MEM_HANDLE_ADDRESS(handle);
    req.user_addr = basep_ptr_to_u64(cpu_addr);
    req.size = size;
    req.type = direction;
    basep_ioctl(ctx, BASE_IOCTL_MEM_SYNC, &req);
}

void base_mem_sync_to_gpu(base_context *ctx, base_mem_handle handle, void *cpu_addr, uint64_t size)
{
    basep_mem_sync(ctx, handle, cpu_addr, size, BASE_SYNC_TO_DEVICE);
}

void base_mem_sync_to_cpu(base_context *ctx, base_mem_handle handle, void *cpu_addr, uint64_t size)
{
    basep_mem_sync(ctx, handle, cpu_addr, size, BASE_SYNC_TO_CPU);
}

int base_mem_find_cpu_offset(base_context *ctx, uint64_t gpu_addr, void *cpu_addr, uint64_t size,
                             uint64_t *offset)
{
    base_kernel_find_cpu_offset req = {};
    req.in.gpu_addr = gpu_addr & ~(BASE_PAGE_SIZE - 1);
    req.in.cpu_addr = basep_ptr_to_u64(cpu_addr);
    req.in.size = size;
    if (basep_ioctl(ctx, BASE_IOCTL_MEM_FIND_CPU_OFFSET, &req) != 0)
        return BASE_ERROR_FAILED;
    if (offset)
        *offset = req.out.offset;
    return BASE_OK;
}

int base_mem_find_gpu_start(base_context *ctx, uint64_t gpu_addr, uint64_t size, uint64_t *start,
                            uint64_t *offset)
{
    base_kernel_mem_find_gpu_start req = {};
    req.in.gpu_addr = gpu_addr;
    req.in.size = size;
    if (basep_ioctl(ctx, BASE_IOCTL_MEM_FIND_GPU_START_AND_OFFSET, &req) != 0)
        return BASE_ERROR_FAILED;
    *start = req.out.start;
    *offset = req.out.offset;
    return BASE_OK;
}

void *basep_mem_map_gpu_read(base_context *ctx, uint64_t gpu_addr, size_t size)
{
    const base_platform_ops *ops = base_platform_get_ops();
    void *p = ops->mmap(nullptr, size, PROT_READ, MAP_SHARED, ctx->fd, gpu_addr);
    if (basep_map_failed(p)) {
        /* Kernels that map allocations only from their start: map from there
         * and drop the whole pages before the address. */
        uint64_t start, offset;
        if (base_mem_find_gpu_start(ctx, gpu_addr, size, &start, &offset) != BASE_OK ||
            offset > SIZE_MAX - size)
            return nullptr;
        void *whole = ops->mmap(nullptr, (size_t)offset + size, PROT_READ, MAP_SHARED, ctx->fd, start);
        if (basep_map_failed(whole))
            return nullptr;
        size_t lead = (size_t)(offset & ~(BASE_PAGE_SIZE - 1));
        if (lead)
            ops->munmap(whole, lead);
        p = static_cast<uint8_t *>(whole) + offset;
    }
    if (!(gpu_addr & BASE_MEM_HANDLE_COHERENT)) {
        /* Whatever the CPU or the GPU wrote last must be what is read. */
        base_mem_handle handle = gpu_addr | BASE_MEM_HANDLE_VALID;
        base_mem_sync_to_gpu(ctx, handle, p, size);
        base_mem_sync_to_cpu(ctx, handle, p, size);
    }
    return p;
}
