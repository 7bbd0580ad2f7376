/* Simulated GPU memory: allocations in one shared memory file, imports,
 * aliases, commits against a budget, CPU mappings and the lookups. */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>


#include "platform/sim/src/zuno_sim_priv.h"

#define SIMP_FLAGS_MASK 0x1fffffull
#define SIMP_SAME_VA 0x2000ull
#define SIMP_NEED_MMAP 0x4000ull
#define SIMP_GPU_READ_WRITE 0xCull      /* GPU read and write, no CPU access */
#define SIMP_CPU_RD 0x1ull
#define SIMP_CPU_WR 0x2ull

static int simp_fail(int err)
{
    errno = err;
    return -1;
}

static uint64_t simp_alloc_size(const simp_alloc *a)
{
    return a->va_pages * SIMP_PAGE;
}

static int simp_store_ensure(void)
{
    if (simp.store_fd >= 0)
        return 0;
    simp.store_fd = memfd_create("zuno-sim-gpu-memory", MFD_CLOEXEC);
    return simp.store_fd >= 0 ? 0 : -1;
}

/* Reserves `pages` pages of the store; its offset. */
static int simp_store_reserve(uint64_t pages, uint64_t *offset)
{
    if (simp_store_ensure() != 0)
        return -1;
    uint64_t off = simp.store_next;
    uint64_t end = off + pages * SIMP_PAGE;
    if (ftruncate64(simp.store_fd, (off64_t)end) != 0)
        return -1;
    simp.store_next = end;
    *offset = off;
    return 0;
}

static void simp_store_release(uint64_t offset, uint64_t bytes)
{
    if (bytes)
        fallocate64(simp.store_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off64_t)offset, (off64_t)bytes);
}

static uint64_t simp_va_clear_of_same_va(uint64_t va, uint64_t bytes);

/* GPU-only addresses and same-VA memory (whose GPU address is its CPU
 * mapping's) share one address space, so a GPU-only range is handed out
 * clear of the code window and of live same-VA mappings, and held with an
 * inaccessible mapping of the device's own, so that no later mapping lands
 * on it. Where the process cannot map the range (a sanitizer's shadow, a
 * range past its address space, one held already) it is handed out as it
 * is: no mapping lands there either. */
static uint64_t simp_va_reserve(uint64_t pages)
{
    const uint64_t bytes = (pages + 1) * SIMP_PAGE; /* a guard page between allocations */
    const uint64_t va = simp_va_clear_of_same_va(simp.next_va, bytes);
    if (va + bytes - 1 <= UINTPTR_MAX) {
        void *want = reinterpret_cast<void *>((uintptr_t)va);
        void *p = mmap64(want, (size_t)bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED && p != want)
            munmap(p, (size_t)bytes);
    }
    simp.next_va = va + bytes;
    return va;
}

static simp_alloc *simp_alloc_new(simp_file *f, int kind)
{
    if (simp_grow(reinterpret_cast<void **>(&simp.allocs), &simp.alloc_cap, simp.alloc_count, sizeof(simp_alloc *)))
        return nullptr;
    simp_alloc *a = static_cast<simp_alloc *>(calloc(1, sizeof(simp_alloc)));
    if (!a)
        return nullptr;
    a->owner = f;
    a->kind = kind;
    a->backing_fd = -1;
    simp.allocs[simp.alloc_count++] = a;
    return a;
}

/* GPU accesses are many and small (a clause's loads, a texel's block):
 * through a mapping each is a copy, through the descriptor a system call.
 * Allocations larger than this keep the descriptor, so that a reserved but
 * barely used range never takes the address space (32-bit processes). */
#if UINTPTR_MAX > 0xffffffffu
#define SIMP_VIEW_MAX (256ull << 20)
#else
#define SIMP_VIEW_MAX (16ull << 20)
#endif

/* The bytes of a dma-buf a view may cover: its whole pages, only when its
 * file is sealed against shrinking (a mapping past a file's end faults; a
 * file that can shrink keeps the descriptor, which reads zeros there). */
static uint64_t simp_dma_buf_view_bytes(const simp_alloc *a)
{
    const int seals = fcntl(a->backing_fd, F_GET_SEALS);
    struct stat st;
    if (seals < 0 || !(seals & F_SEAL_SHRINK) || fstat(a->backing_fd, &st) != 0 || st.st_size <= 0)
        return 0;
    const uint64_t whole = (uint64_t)st.st_size & ~(uint64_t)(SIMP_PAGE - 1);
    const uint64_t size = simp_alloc_size(a);
    return whole < size ? whole : size;
}

/* The device's own mapping of a normal allocation or a dma-buf; null when
 * it has none. It covers the first `view_bytes` bytes. */
static uint8_t *simp_alloc_view(simp_alloc *a)
{
    if (a->view || a->view_refused)
        return a->view;
    const uint64_t size = a->kind == SIMP_ALLOC_DMA_BUF ? simp_dma_buf_view_bytes(a) : simp_alloc_size(a);
    void *view = size && size <= SIMP_VIEW_MAX ? mmap64(nullptr, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED,
                                                        a->backing_fd, (off64_t)a->file_off)
                                               : MAP_FAILED;
    if (view == MAP_FAILED) {
        a->view_refused = true;
        return nullptr;
    }
    a->view = static_cast<uint8_t *>(view);
    a->view_bytes = size;
    return a->view;
}

static void simp_alloc_drop_view(simp_alloc *a)
{
    if (a->view)
        munmap(a->view, (size_t)a->view_bytes);
    a->view = nullptr;
    a->view_bytes = 0;
}

static void simp_alloc_destroy(simp_alloc *a)
{
    if (simp.last_alloc == a)
        simp.last_alloc = nullptr;
    simp_alloc_drop_view(a);
    if (a->kind == SIMP_ALLOC_NORMAL) {
        simp.committed_pages -= a->commit_pages;
        simp_store_release(a->file_off, simp_alloc_size(a));
    } else if (a->kind == SIMP_ALLOC_DMA_BUF) {
        close(a->backing_fd);
    }
    free(a->entries);
    /* Mappings of it stay valid (the pages live while mapped) but no longer
     * name an allocation. */
    for (size_t i = 0; i < simp.map_count; ++i)
        if (simp.maps[i].alloc == a)
            simp.maps[i].alloc = nullptr;
    for (size_t i = 0; i < simp.alloc_count; ++i)
        if (simp.allocs[i] == a) {
            simp.allocs[i] = simp.allocs[--simp.alloc_count];
            break;
        }
    simp_trim(reinterpret_cast<void **>(&simp.allocs), &simp.alloc_cap, simp.alloc_count);
    free(a);
}

static bool simp_alloc_holds(const simp_alloc *a, uint64_t gpu_addr)
{
    return a->va && gpu_addr >= a->va && gpu_addr - a->va < simp_alloc_size(a);
}

simp_alloc *simp_alloc_containing(uint64_t gpu_addr)
{
    /* Consecutive accesses mostly fall in one allocation. */
    if (simp.last_alloc && simp_alloc_holds(simp.last_alloc, gpu_addr))
        return simp.last_alloc;
    for (size_t i = 0; i < simp.alloc_count; ++i) {
        simp_alloc *a = simp.allocs[i];
        if (simp_alloc_holds(a, gpu_addr))
            return simp.last_alloc = a;
    }
    return nullptr;
}

/* The allocation a request names by its start address (or pending cookie). */
static simp_alloc *simp_alloc_at(simp_file *f, uint64_t gpu_addr)
{
    for (size_t i = 0; i < simp.alloc_count; ++i) {
        simp_alloc *a = simp.allocs[i];
        if (a->owner == f && ((a->va && a->va == gpu_addr) || (a->cookie && a->cookie == gpu_addr)))
            return a;
    }
    return nullptr;
}

static uint64_t simp_new_cookie(void)
{
    return (simp.next_cookie++) * SIMP_PAGE;
}

/* Same-VA memory: returns a cookie now; the creation mapping sets the address. */
static void simp_give_address(simp_alloc *a, bool cookie, uint64_t *out)
{
    if (cookie) {
        a->cookie = simp_new_cookie();
        *out = a->cookie;
    } else {
        a->va = simp_va_reserve(a->va_pages);
        *out = a->va;
    }
}

static int simp_mem_alloc(simp_file *f, base_kernel_mem_alloc *req)
{
    uint64_t va_pages = req->in.va_pages, commit = req->in.commit_pages, flags = req->in.flags;
    if (va_pages == 0 || commit > va_pages || (flags & ~SIMP_FLAGS_MASK) || (flags & SIMP_NEED_MMAP) ||
        va_pages > (1ull << 32))
        return simp_fail(EINVAL);
    const uint64_t budget = simp_budget_pages();
    if (commit > budget - simp.committed_pages || simp.committed_pages > budget)
        return simp_fail(ENOMEM);
    simp_alloc *a = simp_alloc_new(f, SIMP_ALLOC_NORMAL);
    if (!a)
        return simp_fail(ENOMEM);
    if (simp_store_reserve(va_pages, &a->file_off) != 0) {
        a->kind = SIMP_ALLOC_USER; /* nothing to release */
        simp_alloc_destroy(a);
        return simp_fail(ENOMEM);
    }
    a->backing_fd = simp.store_fd;
    a->va_pages = va_pages;
    a->commit_pages = commit;
    a->flags = flags;
    simp.committed_pages += commit;
    simp_give_address(a, flags & SIMP_SAME_VA, &req->out.gpu_va);
    req->out.flags = flags;
    return 0;
}

uint64_t simp_jit_region_alloc(simp_file *f, uint64_t va_pages, uint64_t commit_pages)
{
    base_kernel_mem_alloc req = {};
    req.in.va_pages = va_pages;
    req.in.commit_pages = commit_pages;
    req.in.flags = SIMP_GPU_READ_WRITE;
    return simp_mem_alloc(f, &req) == 0 ? req.out.gpu_va : 0;
}

void simp_jit_region_free(simp_file *f, uint64_t gpu_addr)
{
    if (simp_alloc *a = simp_alloc_at(f, gpu_addr))
        simp_alloc_destroy(a);
}

static int simp_mem_import(simp_file *f, base_kernel_mem_import *req)
{
    uint64_t flags = req->in.flags & SIMP_FLAGS_MASK;
    const void *src = reinterpret_cast<const void *>((uintptr_t)req->in.phandle);
    if (!src)
        return simp_fail(EINVAL);
    simp_alloc *a;
    if (req->in.type == BASE_MEM_IMPORT_TYPE_DMA_BUF) {
        int32_t fd;
        memcpy(&fd, src, sizeof(fd));
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0)
            return simp_fail(EINVAL);
        int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (dup_fd < 0)
            return -1;
        a = simp_alloc_new(f, SIMP_ALLOC_DMA_BUF);
        if (!a) {
            close(dup_fd);
            return simp_fail(ENOMEM);
        }
        a->backing_fd = dup_fd;
        a->va_pages = ((uint64_t)st.st_size + SIMP_PAGE - 1) / SIMP_PAGE + req->in.extra_pages;
    } else if (req->in.type == BASE_MEM_IMPORT_TYPE_USER_BUFFER) {
        base_kernel_import_user_buffer ub;
        memcpy(&ub, src, sizeof(ub));
        if (!ub.ptr || !ub.length || (flags & SIMP_SAME_VA))
            return simp_fail(EINVAL);
        a = simp_alloc_new(f, SIMP_ALLOC_USER);
        if (!a)
            return simp_fail(ENOMEM);
        a->user_ptr = ub.ptr & ~(SIMP_PAGE - 1);
        a->va_pages = ((ub.ptr & (SIMP_PAGE - 1)) + ub.length + SIMP_PAGE - 1) / SIMP_PAGE + req->in.extra_pages;
    } else {
        return simp_fail(EINVAL);
    }
    a->commit_pages = a->va_pages;
    a->flags = flags;
    simp_give_address(a, flags & SIMP_SAME_VA, &req->out.gpu_va);
    req->out.flags = flags;
    req->out.va_pages = a->va_pages;
    return 0;
}

static int simp_mem_alias(simp_file *f, base_kernel_mem_alias *req)
{
    uint64_t flags = req->in.flags & SIMP_FLAGS_MASK, stride = req->in.stride, nents = req->in.nents;
    if (stride == 0 || nents == 0 || nents > 4096 || stride > (1ull << 24) || !req->in.aliasing_info)
        return simp_fail(EINVAL);
    const base_kernel_alias_entry *src =
        reinterpret_cast<const base_kernel_alias_entry *>((uintptr_t)req->in.aliasing_info);
    base_kernel_alias_entry *entries =
        static_cast<base_kernel_alias_entry *>(malloc((size_t)nents * sizeof(*entries)));
    if (!entries)
        return simp_fail(ENOMEM);
    memcpy(entries, src, (size_t)nents * sizeof(*entries));
    for (uint64_t i = 0; i < nents; ++i) {
        const base_kernel_alias_entry &e = entries[i];
        if (e.length > stride) {
            free(entries);
            return simp_fail(EINVAL);
        }
        if (e.handle == BASE_MEM_ALIAS_NO_BACKING)
            continue;
        simp_alloc *t = simp_alloc_at(f, e.handle & ~0xfffull);
        if (!t || t->kind == SIMP_ALLOC_ALIAS || e.offset + e.length > t->va_pages) {
            free(entries);
            return simp_fail(EINVAL);
        }
    }
    simp_alloc *a = simp_alloc_new(f, SIMP_ALLOC_ALIAS);
    if (!a) {
        free(entries);
        return simp_fail(ENOMEM);
    }
    a->entries = entries;
    a->nents = nents;
    a->stride = stride;
    a->va_pages = stride * nents;
    bool mapped = flags & (SIMP_SAME_VA | SIMP_NEED_MMAP);
    a->flags = mapped ? ((flags & ~SIMP_SAME_VA) | SIMP_NEED_MMAP) : flags;
    simp_give_address(a, mapped, &req->out.gpu_va);
    req->out.flags = a->flags;
    req->out.va_pages = a->va_pages;
    return 0;
}

/* Where a byte of an allocation lives: backing descriptor and offset, or a
 * host pointer. false when it has no backing. */
static bool simp_resolve(simp_alloc *a, uint64_t off, int *fd, uint64_t *file_off, uintptr_t *host,
                         uint64_t *run)
{
    if (a->kind == SIMP_ALLOC_ALIAS) {
        uint64_t page = off / SIMP_PAGE, i = page / a->stride, in = page % a->stride;
        const base_kernel_alias_entry &e = a->entries[i];
        if (e.handle == BASE_MEM_ALIAS_NO_BACKING || in >= e.length)
            return false;
        simp_alloc *t = simp_alloc_containing(e.handle & ~0xfffull);
        if (!t)
            return false;
        uint64_t t_off = (e.offset + in) * SIMP_PAGE + off % SIMP_PAGE;
        uint64_t left = (e.length - in) * SIMP_PAGE - off % SIMP_PAGE;
        if (!simp_resolve(t, t_off, fd, file_off, host, run))
            return false;
        *run = *run < left ? *run : left;
        return true;
    }
    *run = simp_alloc_size(a) - off;
    if (a->kind == SIMP_ALLOC_USER) {
        *fd = -1;
        *host = (uintptr_t)(a->user_ptr + off);
        return true;
    }
    if ((a->kind == SIMP_ALLOC_NORMAL || a->kind == SIMP_ALLOC_DMA_BUF) && simp_alloc_view(a) && off < a->view_bytes) {
        *fd = -1;
        *host = (uintptr_t)(a->view + off);
        *run = a->view_bytes - off;
        return true;
    }
    *fd = a->backing_fd;
    *file_off = a->file_off + off;
    return true;
}

int simp_gpu_access(uint64_t gpu_addr, void *buffer, size_t size, bool write)
{
    uint8_t *p = static_cast<uint8_t *>(buffer);
    while (size) {
        simp_alloc *a = simp_alloc_containing(gpu_addr);
        if (!a)
            return -1;
        int fd;
        uint64_t file_off = 0, run;
        uintptr_t host = 0;
        if (!simp_resolve(a, gpu_addr - a->va, &fd, &file_off, &host, &run))
            return -1;
        size_t n = run < size ? (size_t)run : size;
        if (fd < 0) {
            if (write)
                memcpy(reinterpret_cast<void *>(host), p, n);
            else
                memcpy(p, reinterpret_cast<const void *>(host), n);
        } else {
            ssize_t done = write ? pwrite64(fd, p, n, (off64_t)file_off) : pread64(fd, p, n, (off64_t)file_off);
            if (done < 0)
                return -1;
            if ((size_t)done < n) /* past the end of a dma-buf: reads as zero */
                memset(p + done, 0, n - (size_t)done);
        }
        p += n;
        gpu_addr += n;
        size -= n;
    }
    return 0;
}

static int simp_record_mapping(void *cpu, size_t length, simp_alloc *a, uint64_t alloc_off)
{
    if (simp_grow(reinterpret_cast<void **>(&simp.maps), &simp.map_cap, simp.map_count, sizeof(simp_mapping)))
        return -1;
    simp.maps[simp.map_count++] = { (uintptr_t)cpu, length, a, alloc_off };
    return 0;
}

/* Maps `length` bytes of allocation `a` from byte `off` at `cpu` (fixed when
 * cpu is not null). */
static void *simp_map_alloc(simp_alloc *a, uint64_t off, size_t length, int prot, void *cpu)
{
    const int fixed = cpu ? MAP_FIXED : 0;
    if (a->kind == SIMP_ALLOC_USER) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    if (a->kind != SIMP_ALLOC_ALIAS)
        return mmap64(cpu, length, prot, MAP_SHARED | fixed, a->backing_fd, (off64_t)(a->file_off + off));
    /* An alias is stitched together page range by page range. */
    void *base = mmap64(cpu, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | fixed, -1, 0);
    if (base == MAP_FAILED)
        return MAP_FAILED;
    uint64_t pos = 0;
    while (pos < length) {
        uint64_t page = (off + pos) / SIMP_PAGE, i = page / a->stride, in = page % a->stride;
        const base_kernel_alias_entry &e = a->entries[i];
        uint64_t n = (a->stride - in) * SIMP_PAGE;
        if (n > length - pos)
            n = length - pos;
        uint8_t *at = static_cast<uint8_t *>(base) + pos;
        if (e.handle == BASE_MEM_ALIAS_NO_BACKING || in >= e.length) {
            mmap64(at, (size_t)n, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        } else {
            uint64_t backed = (e.length - in) * SIMP_PAGE;
            if (backed > n)
                backed = n;
            simp_alloc *t = simp_alloc_containing(e.handle & ~0xfffull);
            if (!t || simp_map_alloc(t, (e.offset + in) * SIMP_PAGE, (size_t)backed, prot, at) == MAP_FAILED) {
                /* A fixed range is the caller's (the code window's
                 * reservation): it stays reserved. */
                if (fixed)
                    mmap64(base, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
                else
                    munmap(base, length);
                errno = EINVAL;
                return MAP_FAILED;
            }
            if (backed < n)
                mmap64(at + backed, (size_t)(n - backed), prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        }
        pos += n;
    }
    return base;
}

/* ---- The code window ----------------------------------------------------
 *
 * A blend shader's entry and its return carry only the low 32 bits of a
 * code address and keep the high half of the clause they leave, so the
 * programs the driver places must all share one 4 GiB window. As a real
 * kernel places GPU memory, the device maps same-VA memory inside one
 * 4 GiB-aligned window of the process, which it keeps reserved (no other
 * mapping lands there; an unmapped range goes back to the reservation),
 * and only once the window is full anywhere else. A 32-bit process has
 * one window. */
#if UINTPTR_MAX > 0xffffffffu
#define SIMP_WINDOW_SIZE (1ull << 32)

/* At most this many separate mappings in the window; past it a mapping
 * goes elsewhere, as once the window is full. */
#define SIMP_WINDOW_RANGES 8192

struct simp_range {
    uintptr_t lo, hi;
};

/* Plain data only: no constructor, no destructor and nothing on the heap,
 * since mappings are given back from the library's unload callbacks, after
 * exit-time destructors, and an unloaded library's heap objects would be
 * lost. */
struct simp_window_state {
    uintptr_t base;   /* 0 before the first mapping */
    bool unavailable; /* the reservation could not be made */
    uint32_t count;
    simp_range used[SIMP_WINDOW_RANGES]; /* sorted, disjoint [lo, hi) */
};
static simp_window_state simp_window;

static bool simp_window_reserve(void)
{
    if (simp_window.base || simp_window.unavailable)
        return simp_window.base != 0;
    /* Twice the window, trimmed to the aligned part. */
    void *p = mmap64(nullptr, 2 * SIMP_WINDOW_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        simp_window.unavailable = true;
        return false;
    }
    const uintptr_t lo = (uintptr_t)p, base = (lo + SIMP_WINDOW_SIZE - 1) & ~(uintptr_t)(SIMP_WINDOW_SIZE - 1);
    if (base > lo)
        munmap(p, base - lo);
    munmap(reinterpret_cast<void *>(base + SIMP_WINDOW_SIZE), lo + SIMP_WINDOW_SIZE - base);
    simp_window.base = base;
    return true;
}

/* The first free range of `length` bytes in the window, or 0. */
static uintptr_t simp_window_find(size_t length)
{
    uintptr_t at = simp_window.base;
    for (uint32_t i = 0; i < simp_window.count; ++i) {
        if (simp_window.used[i].lo - at >= length)
            return at;
        at = simp_window.used[i].hi;
    }
    return simp_window.base + SIMP_WINDOW_SIZE - at >= length ? at : 0;
}

static void simp_window_take(uintptr_t lo, uintptr_t hi)
{
    uint32_t i = 0;
    while (i < simp_window.count && simp_window.used[i].lo < lo)
        ++i;
    memmove(&simp_window.used[i + 1], &simp_window.used[i], (simp_window.count - i) * sizeof(simp_range));
    simp_window.used[i] = {lo, hi};
    simp_window.count += 1;
}

/* The creation mapping of same-VA memory: in the window while it has
 * room. */
static void *simp_map_creation(simp_alloc *a, size_t length, int prot)
{
    if (simp_window.count < SIMP_WINDOW_RANGES && simp_window_reserve()) {
        const uintptr_t at = simp_window_find(length);
        if (at) {
            void *p = simp_map_alloc(a, 0, length, prot, reinterpret_cast<void *>(at));
            if (p != MAP_FAILED) {
                simp_window_take(at, at + length);
                return p;
            }
            /* A failed fixed mapping may have dropped the reservation. */
            mmap64(reinterpret_cast<void *>(at), length, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
        }
    }
    return simp_map_alloc(a, 0, length, prot, nullptr);
}

/* Unmaps [lo, hi): the part inside the window goes back to the
 * reservation. */
static int simp_unmap_range(uintptr_t lo, uintptr_t hi)
{
    const uintptr_t wlo = simp_window.base, whi = wlo + (wlo ? SIMP_WINDOW_SIZE : 0);
    if (!wlo || hi <= wlo || lo >= whi)
        return munmap(reinterpret_cast<void *>(lo), hi - lo);
    const uintptr_t in_lo = lo > wlo ? lo : wlo, in_hi = hi < whi ? hi : whi;
    int r = 0;
    if (lo < in_lo)
        r |= munmap(reinterpret_cast<void *>(lo), in_lo - lo);
    if (in_hi < hi)
        r |= munmap(reinterpret_cast<void *>(in_hi), hi - in_hi);
    if (mmap64(reinterpret_cast<void *>(in_lo), in_hi - in_lo, PROT_NONE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED)
        r = -1;
    /* Trim or split the used ranges the unmapped part touches; a split
     * with no room left keeps the range whole (its freed part stays
     * reserved, unused). */
    uint32_t n = 0;
    for (uint32_t i = 0; i < simp_window.count; ++i) {
        const simp_range u = simp_window.used[i];
        if (u.hi <= in_lo || u.lo >= in_hi) {
            simp_window.used[n++] = u;
            continue;
        }
        const bool before = u.lo < in_lo, after = u.hi > in_hi;
        if (before && after && simp_window.count + 1 > SIMP_WINDOW_RANGES) {
            simp_window.used[n++] = u;
            continue;
        }
        if (before && after) {
            /* The head stays; the tail goes in right after this range
             * (everything above it moves up one) and is kept in turn. */
            simp_window.used[n++] = {u.lo, in_lo};
            const simp_range tail = {in_hi, u.hi};
            memmove(&simp_window.used[i + 2], &simp_window.used[i + 1],
                    (simp_window.count - i - 1) * sizeof(simp_range));
            simp_window.used[i + 1] = tail;
            simp_window.count += 1;
            continue;
        }
        if (before)
            simp_window.used[n++] = {u.lo, in_lo};
        else if (after)
            simp_window.used[n++] = {in_hi, u.hi};
    }
    simp_window.count = n;
    return r ? -1 : 0;
}
static bool simp_window_meets(uint64_t va, uint64_t bytes)
{
    return simp_window.base && va < simp_window.base + SIMP_WINDOW_SIZE && va + bytes > simp_window.base;
}

static uint64_t simp_window_end(void)
{
    return simp_window.base + SIMP_WINDOW_SIZE;
}
#else
static bool simp_window_meets(uint64_t, uint64_t)
{
    return false;
}

static uint64_t simp_window_end(void)
{
    return 0;
}

static void *simp_map_creation(simp_alloc *a, size_t length, int prot)
{
    return simp_map_alloc(a, 0, length, prot, nullptr);
}

static int simp_unmap_range(uintptr_t lo, uintptr_t hi)
{
    return munmap(reinterpret_cast<void *>(lo), hi - lo);
}
#endif

/* The first address from `va` on where `bytes` bytes meet neither the code
 * window nor a live same-VA mapping. */
static uint64_t simp_va_clear_of_same_va(uint64_t va, uint64_t bytes)
{
    for (bool moved = true; moved;) {
        moved = false;
        if (simp_window_meets(va, bytes)) {
            va = simp_window_end();
            moved = true;
        }
        for (size_t i = 0; i < simp.alloc_count; ++i) {
            const simp_alloc *a = simp.allocs[i];
            if (a->creation_map && va < a->va + simp_alloc_size(a) && va + bytes > a->va) {
                va = a->va + simp_alloc_size(a);
                moved = true;
            }
        }
    }
    return va;
}

void *simp_mem_mmap(simp_file *f, void *addr, size_t length, int prot, int flags, uint64_t offset)
{
    if (length == 0 || (offset & (SIMP_PAGE - 1)) || !(flags & MAP_SHARED)) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    if (offset == BASE_MEM_MAP_TRACKING_HANDLE || offset == BASE_MEM_MAP_AUX_OFFSET ||
        offset == BASE_MEM_MAP_RO_OFFSET) {
        if (offset == BASE_MEM_MAP_TRACKING_HANDLE && (length != SIMP_PAGE || prot != PROT_NONE)) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        if (offset != BASE_MEM_MAP_TRACKING_HANDLE && (prot & PROT_WRITE)) {
            errno = EPERM;
            return MAP_FAILED;
        }
        void *p = mmap64(addr, length, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED)
            simp_record_mapping(p, length, nullptr, 0);
        return p;
    }
    /* A pending cookie: the creation mapping of same-VA memory. */
    for (size_t i = 0; i < simp.alloc_count; ++i) {
        simp_alloc *a = simp.allocs[i];
        if (a->owner != f || a->cookie != offset)
            continue;
        if (length != simp_alloc_size(a)) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        void *p = simp_map_creation(a, length, prot);
        if (p == MAP_FAILED)
            return p;
        a->cookie = 0;
        a->va = (uint64_t)(uintptr_t)p;
        a->creation_map = p;
        simp_record_mapping(p, length, a, 0);
        return p;
    }
    simp_alloc *a = simp_alloc_containing(offset);
    if (!a || a->owner != f || offset - a->va + length > simp_alloc_size(a)) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    if (((prot & PROT_READ) && !(a->flags & SIMP_CPU_RD)) ||
        ((prot & PROT_WRITE) && !(a->flags & SIMP_CPU_WR))) {
        errno = EPERM;
        return MAP_FAILED;
    }
    void *p = simp_map_alloc(a, offset - a->va, length, prot, nullptr);
    if (p != MAP_FAILED)
        simp_record_mapping(p, length, a, offset - a->va);
    return p;
}

int simp_mem_munmap(void *addr, size_t length)
{
    uintptr_t lo = (uintptr_t)addr, hi = lo + length;
    /* Unmapping the creation mapping of same-VA memory frees it. */
    for (size_t i = 0; i < simp.alloc_count; ++i) {
        simp_alloc *a = simp.allocs[i];
        if (a->creation_map && (uintptr_t)a->creation_map == lo && simp_alloc_size(a) == length) {
            simp_alloc_destroy(a);
            break;
        }
    }
    /* Trim or split the mapping records the range touches. */
    for (size_t i = 0; i < simp.map_count;) {
        simp_mapping m = simp.maps[i];
        uintptr_t mlo = m.cpu, mhi = m.cpu + m.length;
        if (hi <= mlo || lo >= mhi) {
            ++i;
            continue;
        }
        simp.maps[i] = simp.maps[--simp.map_count];
        if (lo > mlo)
            simp_record_mapping(reinterpret_cast<void *>(mlo), lo - mlo, m.alloc, m.alloc_off);
        if (hi < mhi)
            simp_record_mapping(reinterpret_cast<void *>(hi), mhi - hi, m.alloc, m.alloc_off + (hi - mlo));
    }
    simp_trim(reinterpret_cast<void **>(&simp.maps), &simp.map_cap, simp.map_count);
    return simp_unmap_range(lo, hi);
}

void simp_mem_file_closed(simp_file *f)
{
    for (size_t i = 0; i < simp.alloc_count;) {
        if (simp.allocs[i]->owner == f)
            simp_alloc_destroy(simp.allocs[i]);
        else
            ++i;
    }
}

void simp_mem_forget_all(void)
{
    for (size_t i = 0; i < simp.alloc_count; ++i) {
        simp_alloc *a = simp.allocs[i];
        simp_alloc_drop_view(a); /* the child's copy of the mapping only */
        if (a->kind == SIMP_ALLOC_DMA_BUF)
            close(a->backing_fd);
        free(a->entries);
        free(a);
    }
    simp.alloc_count = 0;
    simp.last_alloc = nullptr;
    simp.committed_pages = 0;
    for (size_t i = 0; i < simp.map_count; ++i)
        simp.maps[i].alloc = nullptr;
    if (simp.store_fd >= 0)
        close(simp.store_fd);
    simp.store_fd = -1;
    simp.store_next = 0;
}

int simp_mem_ioctl(simp_file *f, unsigned nr, void *arg)
{
    switch (nr) {
    case 5:
        return simp_mem_alloc(f, static_cast<base_kernel_mem_alloc *>(arg));
    case 6: {
        base_kernel_mem_query *q = static_cast<base_kernel_mem_query *>(arg);
        simp_alloc *a = simp_alloc_at(f, q->in.gpu_addr);
        if (!a)
            return simp_fail(EINVAL);
        switch (q->in.query) {
        case BASE_MEM_QUERY_COMMIT_SIZE: q->out.value = a->commit_pages; return 0;
        case BASE_MEM_QUERY_VA_SIZE: q->out.value = a->va_pages; return 0;
        case BASE_MEM_QUERY_FLAGS: q->out.value = a->flags; return 0;
        default: return simp_fail(EINVAL);
        }
    }
    case 7: {
        simp_alloc *a = simp_alloc_at(f, static_cast<base_kernel_mem_free *>(arg)->gpu_addr);
        if (!a || a->creation_map) /* same-VA memory goes with its mapping */
            return simp_fail(EINVAL);
        simp_alloc_destroy(a);
        return 0;
    }
    case 15: {
        base_kernel_sync *s = static_cast<base_kernel_sync *>(arg);
        simp_alloc *a = simp_alloc_at(f, s->handle);
        if (!a || (s->type != BASE_SYNC_TO_DEVICE && s->type != BASE_SYNC_TO_CPU))
            return simp_fail(EINVAL);
        if (s->type == BASE_SYNC_TO_DEVICE)
            simp.syncs_to_gpu++;
        else
            simp.syncs_to_cpu++;
        return 0;
    }
    case 16: {
        base_kernel_find_cpu_offset *q = static_cast<base_kernel_find_cpu_offset *>(arg);
        simp_alloc *a = simp_alloc_containing(q->in.gpu_addr);
        if (!a || a->owner != f)
            return simp_fail(EINVAL);
        for (size_t i = 0; i < simp.map_count; ++i) {
            const simp_mapping &m = simp.maps[i];
            if (m.alloc == a && q->in.cpu_addr >= m.cpu && q->in.cpu_addr - m.cpu + q->in.size <= m.length) {
                q->out.offset = m.alloc_off + (q->in.cpu_addr - m.cpu);
                return 0;
            }
        }
        return simp_fail(EINVAL);
    }
    case 20: {
        base_kernel_mem_commit *c = static_cast<base_kernel_mem_commit *>(arg);
        simp_alloc *a = simp_alloc_at(f, c->gpu_addr);
        if (!a || a->kind != SIMP_ALLOC_NORMAL || c->pages > a->va_pages)
            return simp_fail(EINVAL);
        if (c->pages > a->commit_pages) {
            uint64_t more = c->pages - a->commit_pages;
            const uint64_t budget = simp_budget_pages();
            if (simp.committed_pages > budget || more > budget - simp.committed_pages)
                return simp_fail(ENOMEM);
            simp.committed_pages += more;
        } else {
            simp.committed_pages -= a->commit_pages - c->pages;
            simp_store_release(a->file_off + c->pages * SIMP_PAGE, (a->commit_pages - c->pages) * SIMP_PAGE);
        }
        a->commit_pages = c->pages;
        return 0;
    }
    case 21:
        return simp_mem_alias(f, static_cast<base_kernel_mem_alias *>(arg));
    case 22:
        return simp_mem_import(f, static_cast<base_kernel_mem_import *>(arg));
    case 23: {
        base_kernel_mem_flags_change *c = static_cast<base_kernel_mem_flags_change *>(arg);
        simp_alloc *a = simp_alloc_at(f, c->gpu_va);
        if (!a || (c->mask & ~SIMP_FLAGS_MASK))
            return simp_fail(EINVAL);
        a->flags = (a->flags & ~c->mask) | (c->flags & c->mask);
        return 0;
    }
    case 29:
    case 30: {
        base_kernel_sticky_resource *r = static_cast<base_kernel_sticky_resource *>(arg);
        const uint64_t *addrs = reinterpret_cast<const uint64_t *>((uintptr_t)r->address);
        if (r->count && !addrs)
            return simp_fail(EINVAL);
        for (uint64_t i = 0; i < r->count; ++i)
            if (!simp_alloc_containing(addrs[i]))
                return simp_fail(EINVAL);
        return 0;
    }
    case 31: {
        base_kernel_mem_find_gpu_start *q = static_cast<base_kernel_mem_find_gpu_start *>(arg);
        simp_alloc *a = simp_alloc_containing(q->in.gpu_addr);
        if (!a || a->owner != f || q->in.gpu_addr - a->va + q->in.size > simp_alloc_size(a))
            return simp_fail(EINVAL);
        uint64_t start = a->va, offset = q->in.gpu_addr - a->va;
        q->out.start = start;
        q->out.offset = offset;
        return 0;
    }
    default:
        return simp_fail(EINVAL);
    }
}
