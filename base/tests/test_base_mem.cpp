/* Kernel memory requests over the simulated device: handle tags, mappings,
 * commits against a budget, queries and the lookups. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/tests/base_test_util.h"

// Exercises allocation, import, alias, commit, sync and lookup calls, and compares handles, page
// counts and memory contents with the simulated device. A handle combines a page-aligned address
// with tag bits in its low 12 bits, so many checks mask it with 0xfff. Contents are written
// through one view, such as a CPU mapping, the GPU address or a file descriptor, and read through
// another. Request counts and memory statistics show whether a failure or a free left anything
// behind. Several tests replace mmap, munmap or ioctl with wrappers that record or alter the call
// and otherwise forward it.
class base_mem : public base_ctx_test {
protected:
    // A fixed base makes the first GPU address predictable, which the exact handle in
    // allocation_tags relies on.
    void configure_device() override { zuno_sim_set_va_base(0x10000); }
    int memfd_pages(unsigned pages)
    {
        // An in-memory file takes the place of a dma-buf. The first byte of page i is 0xa0 + i, so
        // a mapping shows which page it reached: page 3 starts with 0xa3. The caller owns the
        // descriptor.
        int fd = memfd_create("test-dma-buf", MFD_CLOEXEC);
        EXPECT_EQ(ftruncate(fd, pages * 4096), 0);
        for (unsigned i = 0; i < pages; ++i) {
            uint8_t b = (uint8_t)(0xa0 + i);
            EXPECT_EQ(pwrite(fd, &b, 1, i * 4096), 1);
        }
        return fd;
    }
};

#define CPU_RW_GPU_RW 0xfu

TEST_F(base_mem, allocation_tags)
{
    /* Result flags 0x3 (plus GPU access), GPU address 0x10000. */
    base_mem_handle h = base_mem_alloc(&ctx, 4, 4, 0, CPU_RW_GPU_RW);
    // Address 0x10000 combined with tag 0x834.
    EXPECT_EQ(h, 0x10834u);
    EXPECT_EQ(zuno_sim_get_mem_stats().committed_pages, 4u);

    /* Same-VA memory: the handle is the creation mapping with 0x83e. */
    base_mem_handle s = base_mem_alloc(&ctx, 2, 2, 0, CPU_RW_GPU_RW | BASE_MEM_SAME_VA);
    ASSERT_NE(s, 0u);
    EXPECT_EQ(s & 0xfff, 0x83eu);
    // For same-VA memory the address in the handle is valid on both sides, so it can be used
    // directly as a CPU pointer.
    uint32_t *cpu = reinterpret_cast<uint32_t *>((uintptr_t)BASE_MEM_HANDLE_ADDRESS(s));
    cpu[1] = 0x12345678u;
    uint32_t seen = 0;
    EXPECT_EQ(zuno_sim_gpu_read(BASE_MEM_HANDLE_ADDRESS(s) + 4, &seen, 4), 0);
    EXPECT_EQ(seen, 0x12345678u);

    /* Coherent and read-only memory. */
    EXPECT_EQ(base_mem_alloc(&ctx, 1, 1, 0, 0x1 | BASE_MEM_COHERENT_LOCAL) & 0xfff, 0x854u);
    // The tag depends on the access and coherency flags, as these three allocations show with
    // different low bits.
    EXPECT_EQ(base_mem_alloc(&ctx, 1, 1, 0, 0x2 | BASE_MEM_COHERENT_SYSTEM) & 0xfff, 0x864u);
    EXPECT_EQ(base_mem_alloc(&ctx, 1, 1, 0, 0x4) & 0xfff, 0x804u);

    /* Freeing a same-VA handle unmaps it and sends no free request. */
    uint64_t frees = zuno_sim_request_count(7), live = zuno_sim_get_mem_stats().live_allocations;
    base_mem_free(&ctx, s, 2);
    // Unmapping alone releases same-VA memory: the count of free requests stands still while the
    // live count drops by one.
    EXPECT_EQ(zuno_sim_request_count(7), frees);
    EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, live - 1);
    base_mem_free(&ctx, h, 4);
    EXPECT_EQ(zuno_sim_request_count(7), frees + 1);
    EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, live - 2);
}

TEST_F(base_mem, allocation_flags_sent_to_the_kernel)
{
    /* Bit 4 implies bit 2; bit 14 and bits 21 and up are cleared. */
    base_mem_handle h = base_mem_alloc(&ctx, 1, 1, 0, 0x3 | 0x10 | 0x4000 | 0x200000);
    ASSERT_NE(h, 0u);
    uint32_t flags = 0;
    ASSERT_EQ(base_mem_query_flags(&ctx, h, &flags), BASE_OK);
    // Of the bits passed in, 0x4000 and 0x200000 are gone and 0x4 has been added, which gives
    // 0x17.
    EXPECT_EQ(flags, 0x3u | 0x10 | 0x4);

    /* Bit 16 asks for a shareable descriptor, which this OS layer has not. */
    uint64_t allocs = zuno_sim_request_count(5);
    EXPECT_EQ(base_mem_alloc(&ctx, 1, 1, 0, 0x3 | BASE_MEM_EXTERNAL_FD), 0u);
    // The refusal happens before the kernel is asked, so there is nothing to undo.
    EXPECT_EQ(zuno_sim_request_count(5), allocs);
}

TEST_F(base_mem, refused_allocation_and_failed_creation_mapping)
{
    zuno_sim_set_memory_budget(3);
    // The budget applies to committed pages: 4 are requested against a limit of 3, and the
    // reservation of 8 plays no part.
    EXPECT_EQ(base_mem_alloc(&ctx, 8, 4, 0, CPU_RW_GPU_RW), 0u);
    EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, 0u);
    // Lifting the limit ensures that the next allocation can fail only because of its mapping.
    zuno_sim_set_memory_budget(UINT64_MAX);

    /* A creation mapping that fails frees the memory again. */
    base_test_ops t;
    t.ops.mmap = [](void *, size_t, int, int, int, uint64_t) -> void * { return MAP_FAILED; };
    t.install();
    EXPECT_EQ(base_mem_alloc(&ctx, 2, 2, 0, CPU_RW_GPU_RW | BASE_MEM_SAME_VA), 0u);
    // The kernel allocation already exists when the mapping fails, so one free request has to give
    // it back.
    EXPECT_EQ(zuno_sim_request_count(7), 1u);
    EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, 0u);
}

TEST_F(base_mem, import_tags_and_page_counts)
{
    int fd = memfd_pages(3);
    uint64_t pages = 0;
    base_mem_handle a = base_mem_import(&ctx, BASE_MEM_IMPORT_TYPE_DMA_BUF, &fd, 0x2003, 0, &pages);
    // This import is mapped on creation, so its address can be read by the CPU.
    EXPECT_EQ(a & 0xfff, 0x83fu);
    EXPECT_EQ(pages, 3u);
    const uint8_t *cpu = reinterpret_cast<const uint8_t *>((uintptr_t)BASE_MEM_HANDLE_ADDRESS(a));
    EXPECT_EQ(cpu[2 * 4096], 0xa2);

    base_mem_handle b = base_mem_import(&ctx, BASE_MEM_IMPORT_TYPE_DMA_BUF, &fd, 0x4001, 2, &pages);
    EXPECT_EQ(b & 0xfff, 0x81du);
    // The 3 pages of the file plus the 2 extra pages.
    EXPECT_EQ(pages, 5u);   /* extra pages extend the GPU mapping */

    // The page count output is optional and may be null.
    base_mem_handle c = base_mem_import(&ctx, BASE_MEM_IMPORT_TYPE_DMA_BUF, &fd, 0x3, 0, nullptr);
    EXPECT_EQ(c & 0xfff, 0x835u);

    int bad = -1;
    // A bad descriptor and an unknown import type both give handle 0.
    EXPECT_EQ(base_mem_import(&ctx, BASE_MEM_IMPORT_TYPE_DMA_BUF, &bad, 0x3, 0, &pages), 0u);
    EXPECT_EQ(base_mem_import(&ctx, 7, &fd, 0x3, 0, &pages), 0u);
    close(fd);
}

/* Records the mappings base_mem_map_cpu makes. */
static size_t recorded_mmap_len, recorded_munmap_len;
static void *recorded_mmap_ptr;
// Forwards to the simulator and remembers the length and result, so the test can compare them with
// the pointer its caller gets.
static void *recording_mmap(void *addr, size_t len, int prot, int flags, int fd, uint64_t off)
{
    recorded_mmap_len = len;
    recorded_mmap_ptr = zuno_sim_ops()->mmap(addr, len, prot, flags, fd, off);
    return recorded_mmap_ptr;
}
static int recording_munmap(void *addr, size_t len)
{
    recorded_munmap_len = len;
    return zuno_sim_ops()->munmap(addr, len);
}

TEST_F(base_mem, map_cpu_of_an_import_maps_from_its_start)
{
    int fd = memfd_pages(6);
    base_mem_handle h = base_mem_import(&ctx, BASE_MEM_IMPORT_TYPE_DMA_BUF, &fd, 0x3, 0, nullptr);
    ASSERT_NE(h, 0u);
    base_test_ops t;
    t.ops.mmap = recording_mmap;
    t.ops.munmap = recording_munmap;
    t.install();
    uint8_t *p = static_cast<uint8_t *>(base_mem_map_cpu(&ctx, h, 3, 2));
    ASSERT_NE(p, nullptr);
    // An import is mapped from its first page: offset 3 plus 2 wanted pages makes 5. The leading 3
    // are then unmapped, and the pointer returned lies 3 pages past the start of the mapping.
    EXPECT_EQ(recorded_mmap_len, 5u * 4096);
    EXPECT_EQ(recorded_munmap_len, 3u * 4096);
    EXPECT_EQ(p, static_cast<uint8_t *>(recorded_mmap_ptr) + 3 * 4096);
    EXPECT_EQ(p[0], 0xa3);
    EXPECT_EQ(p[4096], 0xa4);
    uint64_t offset = 0;
    EXPECT_EQ(base_mem_find_cpu_offset(&ctx, BASE_MEM_HANDLE_ADDRESS(h), p + 10, 100, &offset), BASE_OK);
    // The offset counts from the start of the memory, not of the mapping: 3 * 4096 + 10 = 12298.
    EXPECT_EQ(offset, 3u * 4096 + 10);
    base_mem_unmap_cpu(&ctx, h, p, 2);
    close(fd);
}

TEST_F(base_mem, map_cpu_of_an_allocation_aliases_its_memory)
{
    base_mem_handle h = base_mem_alloc(&ctx, 8, 8, 0, CPU_RW_GPU_RW);
    ASSERT_NE(h, 0u);
    // A length of zero pages is refused.
    EXPECT_EQ(base_mem_map_cpu(&ctx, h, 0, 0), nullptr);
    uint8_t *a = static_cast<uint8_t *>(base_mem_map_cpu(&ctx, h, 2, 2));
    uint8_t *b = static_cast<uint8_t *>(base_mem_map_cpu(&ctx, h, 3, 1));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Mapping a covers pages 2 and 3, and b covers page 3 alone, so a[4096 + 7] and b[7] are the
    // same byte.
    a[4096 + 7] = 0x5a;
    EXPECT_EQ(b[7], 0x5a);
    uint8_t g = 0;
    EXPECT_EQ(zuno_sim_gpu_read(BASE_MEM_HANDLE_ADDRESS(h) + 3 * 4096 + 7, &g, 1), 0);
    EXPECT_EQ(g, 0x5a);

    uint64_t offset = 0, start = 0;
    EXPECT_EQ(base_mem_find_cpu_offset(&ctx, BASE_MEM_HANDLE_ADDRESS(h) + 2 * 4096 + 5, a + 100, 16, &offset), BASE_OK);
    // The GPU address may point anywhere into the allocation. Its extra 5 bytes do not affect the
    // result, which comes from the CPU pointer: 2 * 4096 + 100 = 8292.
    EXPECT_EQ(offset, 2u * 4096 + 100);
    // The offset output may be null when only the status is wanted.
    EXPECT_EQ(base_mem_find_cpu_offset(&ctx, BASE_MEM_HANDLE_ADDRESS(h), a + 100, 16, nullptr), BASE_OK);
    EXPECT_EQ(base_mem_find_gpu_start(&ctx, BASE_MEM_HANDLE_ADDRESS(h) + 5000, 16, &start, &offset), BASE_OK);
    EXPECT_EQ(start, BASE_MEM_HANDLE_ADDRESS(h));
    EXPECT_EQ(offset, 5000u);
    // The range starts 8 bytes before the end and is 16 long, so it leaves the allocation and the
    // lookup must fail.
    EXPECT_EQ(base_mem_find_gpu_start(&ctx, BASE_MEM_HANDLE_ADDRESS(h) + 8 * 4096 - 8, 16, &start, &offset),
              BASE_ERROR_FAILED);
    base_mem_unmap_cpu(&ctx, h, a, 2);
    base_mem_unmap_cpu(&ctx, h, b, 1);
    // Each mapping is undone with the same page count it was made with, which brings the count
    // back to zero.
    EXPECT_EQ(zuno_sim_get_mem_stats().cpu_mappings, 0u);

    /* Access follows the handle: a read-only allocation maps read-only. */
    base_mem_handle r = base_mem_alloc(&ctx, 1, 1, 0, 0x1 | 0x4);
    void *ro = base_mem_map_cpu(&ctx, r, 0, 1);
    EXPECT_NE(ro, nullptr);
    base_mem_unmap_cpu(&ctx, r, ro, 1);
}

/* The device reads and writes small allocations through a mapping of its
 * own and large ones through the memory file: both must stay coherent with
 * the CPU's mappings, across pages, and give a new allocation no old bytes. */
TEST_F(base_mem, gpu_and_cpu_see_each_others_writes_at_every_allocation_size)
{
    // 70000 pages are 286720000 bytes, above the 268435456 of 256 MiB, so the two sizes take the
    // two different paths.
    for (uint64_t pages : { 8ull, 70000ull /* over 256 MiB */ }) {
        SCOPED_TRACE(pages);
        base_mem_handle h = base_mem_alloc(&ctx, pages, 2, 0, CPU_RW_GPU_RW);
        ASSERT_NE(h, 0u);
        const uint64_t gpu = BASE_MEM_HANDLE_ADDRESS(h), last = pages - 1;
        // The CPU sees just the first and last page, so the large case does not need one mapping
        // of its full size.
        uint8_t *first_page = static_cast<uint8_t *>(base_mem_map_cpu(&ctx, h, 0, 1));
        uint8_t *last_page = static_cast<uint8_t *>(base_mem_map_cpu(&ctx, h, last, 1));
        ASSERT_NE(first_page, nullptr);
        ASSERT_NE(last_page, nullptr);

        const uint8_t across[4] = { 1, 2, 3, 4 };
        EXPECT_EQ(zuno_sim_gpu_write(gpu + 4096 - 2, across, 4), 0); /* pages 0 and 1 */
        // Two of the four bytes fall in page 0; the others lie in page 1, which this one-page
        // mapping does not cover.
        EXPECT_EQ(memcmp(first_page + 4094, across, 2), 0);
        last_page[4095] = 0x77;
        uint8_t seen[4] = {};
        EXPECT_EQ(zuno_sim_gpu_read(gpu + last * 4096 + 4095, seen, 1), 0);
        EXPECT_EQ(seen[0], 0x77);
        EXPECT_EQ(zuno_sim_gpu_read(gpu + 4096 - 2, seen, 4), 0);
        EXPECT_EQ(memcmp(seen, across, 4), 0);
        // The first of the two bytes is still inside, but the access fails as a whole.
        EXPECT_EQ(zuno_sim_gpu_read(gpu + pages * 4096 - 1, seen, 2), -1) << "past the end";

        base_mem_unmap_cpu(&ctx, h, first_page, 1);
        base_mem_unmap_cpu(&ctx, h, last_page, 1);
        base_mem_free(&ctx, h, pages);
        EXPECT_EQ(zuno_sim_gpu_read(gpu, seen, 1), -1) << "freed";

        base_mem_handle n = base_mem_alloc(&ctx, pages, 2, 0, CPU_RW_GPU_RW);
        ASSERT_NE(n, 0u);
        // Starting from nines proves that the zeros come from the read. The address is the same
        // offset where the previous allocation held 1, 2, 3, 4.
        uint8_t fresh[4] = { 9, 9, 9, 9 };
        EXPECT_EQ(zuno_sim_gpu_read(BASE_MEM_HANDLE_ADDRESS(n) + 4096 - 2, fresh, 4), 0);
        EXPECT_EQ(fresh[0] | fresh[1] | fresh[2] | fresh[3], 0);
        base_mem_free(&ctx, n, pages);
    }
}

/* A dma-buf whose size is sealed is read and written by the device through
 * a mapping of its whole pages; its tail and the extra pages past the file
 * go through the descriptor, as every byte of an unsealed one does: both
 * give the file's bytes, and zeros past its end. */
TEST_F(base_mem, gpu_accesses_of_an_import_reach_its_file_sealed_or_not)
{
    for (bool sealed : { true, false }) {
        SCOPED_TRACE(sealed ? "sealed" : "unsealed");
        // Two whole pages and a tail of 100 bytes, 8292 in all.
        const uint64_t size = 2 * 4096 + 100;
        int fd = memfd_create("test-dma-buf", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, (off_t)size), 0);
        if (sealed) {
            // The size has to be set before this, because these seals forbid any later change to
            // it. Writing the contents stays possible.
            ASSERT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
        }
        const uint8_t tail = 0x5c;
        ASSERT_EQ(pwrite(fd, &tail, 1, (off_t)size - 1), 1);
        // The file touches 3 pages and 1 extra is requested, hence the 4 pages passed when
        // freeing.
        base_mem_handle h = base_mem_import(&ctx, BASE_MEM_IMPORT_TYPE_DMA_BUF, &fd, 0x3, 1, nullptr);
        ASSERT_NE(h, 0u);
        const uint64_t gpu = BASE_MEM_HANDLE_ADDRESS(h);

        const uint8_t across[4] = { 1, 2, 3, 4 }; /* over the last whole page's end */
        // Bytes 8190 to 8193 straddle the last whole page and the tail, so one access must be
        // served by both paths in the sealed case.
        EXPECT_EQ(zuno_sim_gpu_write(gpu + 2 * 4096 - 2, across, 4), 0);
        uint8_t seen[4] = {};
        ASSERT_EQ(pread(fd, seen, 4, 2 * 4096 - 2), 4);
        EXPECT_EQ(memcmp(seen, across, 4), 0);
        // Now the other direction: a write through the descriptor has to be visible to the device.
        ASSERT_EQ(pwrite(fd, across, 4, 10), 4);
        memset(seen, 0, sizeof(seen));
        EXPECT_EQ(zuno_sim_gpu_read(gpu + 10, seen, 4), 0);
        EXPECT_EQ(memcmp(seen, across, 4), 0);
        uint8_t end[4] = { 9, 9, 9, 9 }; /* the file's last byte, then past it */
        // Offset 8291 is the last byte of the file. The remaining three bytes lie past its end and
        // must read as zero without an error.
        EXPECT_EQ(zuno_sim_gpu_read(gpu + size - 1, end, 4), 0);
        EXPECT_EQ(end[0], tail);
        EXPECT_EQ(end[1] | end[2] | end[3], 0);
        uint8_t extra = 9; /* the extra page */
        EXPECT_EQ(zuno_sim_gpu_read(gpu + 3 * 4096 + 7, &extra, 1), 0);
        EXPECT_EQ(extra, 0);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        // The device's accesses must not have grown the file, which an unsealed one would allow.
        EXPECT_EQ((uint64_t)st.st_size, size);

        base_mem_free(&ctx, h, 4);
        close(fd);
    }
}

TEST_F(base_mem, aliases)
{
    base_mem_handle x = base_mem_alloc(&ctx, 2, 2, 0, CPU_RW_GPU_RW);
    base_mem_handle y = base_mem_alloc(&ctx, 2, 2, 0, CPU_RW_GPU_RW);
    // Each entry names a handle, its first page and a page count. The alias has page 1 of x, then
    // a page without backing, then page 0 of y.
    base_kernel_alias_entry entries[3] = {
        { x, 1, 1 }, { BASE_MEM_ALIAS_NO_BACKING, 0, 1 }, { y, 0, 1 },
    };
    uint64_t pages = 0;
    base_mem_handle a = base_mem_alias(&ctx, 0x3, 1, 3, entries, &pages);
    EXPECT_EQ(pages, 3u);
    EXPECT_EQ(a & 0xfff, 0x800u);
    EXPECT_EQ(base_mem_map_cpu(&ctx, a, 0, 1), nullptr);   /* never for aliases */

    /* A mapped alias: its pages are the items' pages. */
    base_mem_handle m = base_mem_alias(&ctx, 0x3 | BASE_MEM_SAME_VA, 1, 3, entries, &pages);
    ASSERT_NE(m, 0u);
    EXPECT_EQ(m & 0xfff, 0x808u);
    // With same-VA the alias is mapped on creation, so the test can write through its address.
    uint8_t *cpu = reinterpret_cast<uint8_t *>((uintptr_t)BASE_MEM_HANDLE_ADDRESS(m));
    cpu[0] = 0x11;          /* page 1 of x */
    cpu[2 * 4096] = 0x22;   /* page 0 of y */
    uint8_t v = 0;
    // Reading through the original handles shows that the alias shares the pages instead of
    // copying them.
    zuno_sim_gpu_read(BASE_MEM_HANDLE_ADDRESS(x) + 4096, &v, 1);
    EXPECT_EQ(v, 0x11);
    zuno_sim_gpu_read(BASE_MEM_HANDLE_ADDRESS(y), &v, 1);
    EXPECT_EQ(v, 0x22);
    /* The alias's GPU address reads the same memory. */
    zuno_sim_gpu_read(BASE_MEM_HANDLE_ADDRESS(m) + 2 * 4096, &v, 1);
    EXPECT_EQ(v, 0x22);

    // The handle is well formed, but no allocation exists at its address.
    base_kernel_alias_entry bad = { 0x999000u | 0x800, 0, 1 };
    EXPECT_EQ(base_mem_alias(&ctx, 0x3, 1, 1, &bad, &pages), 0u);
    base_mem_free(&ctx, m, 3);
    base_mem_free(&ctx, a, 3);
}

TEST_F(base_mem, commit_queries_and_budget)
{
    // The limit lies between the initial commit of 2 pages and the reservation of 10, so both
    // kinds of refusal can be reached.
    zuno_sim_set_memory_budget(6);
    base_mem_handle h = base_mem_alloc(&ctx, 10, 2, 0, CPU_RW_GPU_RW);
    ASSERT_NE(h, 0u);
    uint64_t v = 0;
    // The argument is the new total, not an increment: going from 2 to 6 lands exactly on the
    // budget.
    EXPECT_EQ(base_mem_commit(&ctx, h, 6), 0);
    EXPECT_EQ(base_mem_query_commit(&ctx, h, &v), BASE_OK);
    EXPECT_EQ(v, 6u);
    EXPECT_EQ(base_mem_commit(&ctx, h, 7), -2);          /* over budget */
    // Exceeding the reservation gives the same code as a failed request, -4, while running out of
    // budget gives -2.
    EXPECT_EQ(base_mem_commit(&ctx, h, 11), -4);         /* beyond the reservation */
    zuno_sim_fail_request(20, 1, 1, EIO);
    EXPECT_EQ(base_mem_commit(&ctx, h, 3), -4);
    // The injected failure changed nothing that stops a retry, and this commit shrinks the memory
    // to 3 pages.
    EXPECT_EQ(base_mem_commit(&ctx, h, 3), 0);
    EXPECT_EQ(zuno_sim_get_mem_stats().committed_pages, 3u);
    EXPECT_EQ(base_mem_query_va_size(&ctx, h, &v), BASE_OK);
    EXPECT_EQ(v, 10u);
    EXPECT_EQ(base_mem_flags_change(&ctx, h, 0, 0x2), BASE_OK);
    uint32_t flags = 0;
    EXPECT_EQ(base_mem_query_flags(&ctx, h, &flags), BASE_OK);
    // The change cleared bit 0x2 alone, turning 0xf into 0xd.
    EXPECT_EQ(flags, CPU_RW_GPU_RW & ~0x2u);
    EXPECT_EQ(base_mem_query_commit(&ctx, 0x7770000 | 0x800, &v), BASE_ERROR_FAILED);
    base_mem_free(&ctx, h, 10);
    EXPECT_EQ(zuno_sim_get_mem_stats().committed_pages, 0u);
}

TEST_F(base_mem, sync_requests)
{
    base_mem_handle h = base_mem_alloc(&ctx, 1, 1, 0, CPU_RW_GPU_RW);
    void *p = base_mem_map_cpu(&ctx, h, 0, 1);
    base_mem_sync_to_gpu(&ctx, h, p, 64);
    base_mem_sync_to_cpu(&ctx, h, p, 64);
    base_mem_sync_to_cpu(&ctx, h, p, 64);
    zuno_sim_mem_stats s = zuno_sim_get_mem_stats();
    // Every sync call sends a request of its own; the two identical ones towards the CPU are not
    // merged.
    EXPECT_EQ(s.syncs_to_gpu, 1u);
    EXPECT_EQ(s.syncs_to_cpu, 2u);
    base_mem_unmap_cpu(&ctx, h, p, 1);
}

TEST_F(base_mem, host_memory_import)
{
    alignas(4096) static uint8_t host[3 * 4096];
    // The range starts 100 bytes into a page and is 8192 long. It ends at byte 8291, in the third
    // page, so the import reports 3 pages instead of 2.
    base_kernel_import_user_buffer src = { (uint64_t)(uintptr_t)(host + 100), 2 * 4096 };
    uint64_t pages = 0;
    base_mem_handle h = base_mem_import(&ctx, BASE_MEM_IMPORT_TYPE_USER_BUFFER, &src, 0xf, 0, &pages);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(pages, 3u);
    host[4096] = 0x66;
    uint8_t v = 0;
    // The GPU address corresponds to the start of the first page, not to byte 100, so offset 4096
    // matches host[4096].
    EXPECT_EQ(zuno_sim_gpu_read(BASE_MEM_HANDLE_ADDRESS(h) + 4096, &v, 1), 0);
    EXPECT_EQ(v, 0x66);
    base_mem_free(&ctx, h, pages);
    EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, 0u);
}

/* Page counts whose byte size does not fit a mapping length must not be cut
 * short into a smaller mapping that the handle would then overstate. */
static int counted_mmaps;
static void *counting_mmap(void *addr, size_t len, int prot, int flags, int fd, uint64_t off)
{
    counted_mmaps++;
    return zuno_sim_ops()->mmap(addr, len, prot, flags, fd, off);
}
// The smallest count whose byte size overflows: multiplied by 4096 it wraps to 0 in size_t.
static const uint64_t too_many_pages = SIZE_MAX / 4096 + 1;
static int huge_import_ioctl(int fd, unsigned long request, void *arg)
{
    // The import really takes place and only the reported page count is altered afterwards. The
    // caller is thus left with a live import that it must release.
    int ret = zuno_sim_ops()->ioctl(fd, request, arg);
    if (ret == 0 && request == BASE_IOCTL_MEM_IMPORT)
        static_cast<base_kernel_mem_import *>(arg)->out.va_pages = too_many_pages;
    return ret;
}

TEST_F(base_mem, page_counts_beyond_the_address_space_are_refused)
{
    int fd = memfd_pages(1);
    base_test_ops t;
    t.ops.mmap = counting_mmap;
    t.ops.ioctl = huge_import_ioctl;
    t.install();
    counted_mmaps = 0;
    uint64_t frees = zuno_sim_request_count(7);
    EXPECT_EQ(base_mem_import(&ctx, BASE_MEM_IMPORT_TYPE_DMA_BUF, &fd, 0x2003, 0, nullptr), 0u);
    // The size is rejected before any mapping is attempted.
    EXPECT_EQ(counted_mmaps, 0);
    EXPECT_EQ(zuno_sim_request_count(7), frees + 1);   /* the import is released */

    base_mem_handle h = base_mem_alloc(&ctx, 2, 2, 0, CPU_RW_GPU_RW);
    ASSERT_NE(h, 0u);
    // The three calls overflow in different places: the length, the offset, and the sum of both,
    // where 1 + UINT64_MAX wraps to 0.
    EXPECT_EQ(base_mem_map_cpu(&ctx, h, 0, too_many_pages), nullptr);
    EXPECT_EQ(base_mem_map_cpu(&ctx, h, too_many_pages, 1), nullptr);
    EXPECT_EQ(base_mem_map_cpu(&ctx, h, 1, UINT64_MAX), nullptr);
    EXPECT_EQ(counted_mmaps, 0);
    // The refused mappings leave the allocation usable, and it is freed in the normal way.
    base_mem_free(&ctx, h, 2);
    close(fd);
}
