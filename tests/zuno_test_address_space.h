/* Address-space set-ups for the module tests: placing the next mapping the
 * process or the device makes, by taking the room it would have gone to
 * (ordinary mappings go to the highest room that fits, the device's to its
 * window while it has room). */
#ifndef ZUNO_TEST_ADDRESS_SPACE_H
#define ZUNO_TEST_ADDRESS_SPACE_H

#include <stdint.h>
#include <sys/mman.h>

#include "base/zuno_base.h"
#include "base/zuno_base_kernel.h"
#include "base/zuno_base_platform.h"

#include <utility>
#include <vector>

struct zuno_test_address_fill {
    std::vector<std::pair<void *, size_t>> taken;

    /* Takes every free range of 4096 bytes or more that lies wholly at or
     * above `limit`, largest first. */
    void above(uint64_t limit)
    {
        for (uint64_t bytes = 1ull << 31; bytes >= 4096; bytes /= 2)
            for (;;) {
                void *p = mmap(nullptr, (size_t)bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                               -1, 0);
                if (p == MAP_FAILED)
                    break;
                if ((uint64_t)(uintptr_t)p < limit) {
                    munmap(p, (size_t)bytes);
                    break;
                }
                taken.emplace_back(p, (size_t)bytes);
            }
    }
    /* Whether [first, first + bytes) is free (nothing is mapped there). */
    static bool free_range(uint64_t first, uint64_t bytes)
    {
        void *p = mmap((void *)(uintptr_t)first, (size_t)bytes, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == MAP_FAILED)
            return false;
        munmap(p, (size_t)bytes);
        return (uint64_t)(uintptr_t)p == first;
    }
    ~zuno_test_address_fill()
    {
        for (const auto &t : taken)
            munmap(t.first, t.second);
    }
};

/* Same-VA memory of the (simulated) device, reserved and uncommitted,
 * made through the kernel interface on `fd`. The device places such
 * memory in one 4 GiB window while it has room: filling that window makes
 * its next mapping land elsewhere. */
struct zuno_test_device_fill {
    int fd;
    std::vector<std::pair<void *, size_t>> live;

    /* `bytes` of memory: its address, or null. */
    void *map(uint64_t bytes)
    {
        const base_platform_ops *ops = base_platform_get_ops();
        base_kernel_mem_alloc a = {};
        a.in.va_pages = bytes / 4096;
        a.in.flags = BASE_MEM_PROT_CPU_RD | BASE_MEM_PROT_CPU_WR | BASE_MEM_PROT_GPU_RD | BASE_MEM_SAME_VA;
        if (ops->ioctl(fd, BASE_IOCTL_MEM_ALLOC, &a) != 0)
            return nullptr;
        void *p = ops->mmap(nullptr, (size_t)bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, a.out.gpu_va);
        if (p == MAP_FAILED)
            return nullptr;
        live.emplace_back(p, (size_t)bytes);
        return p;
    }
    void unmap_last()
    {
        base_platform_get_ops()->munmap(live.back().first, live.back().second);
        live.pop_back();
    }
    /* Takes every range left in the 4 GiB window whose high half is `high`
     * (largest first). */
    void window(uint64_t high)
    {
        for (uint64_t bytes = 1ull << 31; bytes >= 4096; bytes /= 2)
            while (void *p = map(bytes)) {
                const uint64_t lo = (uint64_t)(uintptr_t)p;
                if (lo >> 32 != high || (lo + bytes - 1) >> 32 != high) {
                    unmap_last();
                    break;
                }
            }
    }
    ~zuno_test_device_fill()
    {
        while (!live.empty())
            unmap_last();
    }
};

#endif
