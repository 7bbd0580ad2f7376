/* The simulator's device node, requests and hardware-counter reader. */
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "platform/sim/tests/sim_test_util.h"
#include "tests/zuno_test_faults.h"

/* The simulator's own tests make jobs fault on purpose throughout and check
 * each fault where it happens. */
static const bool sim_tests_expect_faults = (zuno_test_allow_gpu_faults(), true);

using sim_device = sim_test;

TEST_F(sim_device, node_looks_like_a_character_device)
{
    struct stat st;
    ASSERT_EQ(ops->fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    zuno_sim_set_node(ZUNO_SIM_NODE_REGULAR);
    ASSERT_EQ(ops->fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ops->open("/dev/zuno1", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    /* Other paths and descriptors go to the system. */
    int devnull = ops->open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devnull, 0);
    ASSERT_EQ(ops->fstat(devnull, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(ops->close(devnull), 0);
}

TEST_F(sim_device, requests_with_a_wrong_encoding_are_refused)
{
    base_kernel_version v = { 11, 7 };
    EXPECT_EQ(ops->ioctl(fd, BASE_IOC(BASE_IOC_BOTH, 0, 8), &v), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ops->ioctl(fd, BASE_IOC(BASE_IOC_BOTH, 26, 4), &v), -1);
    EXPECT_EQ(ops->ioctl(fd, BASE_IOC_ENCODE(BASE_IOC_BOTH, 0x81, 0, 4), &v), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(ops->ioctl(fd, BASE_IOCTL_VERSION_CHECK, nullptr), -1);
    EXPECT_EQ(ops->ioctl(fd, BASE_IOCTL_VERSION_CHECK, &v), 0);
    EXPECT_EQ(zuno_sim_request_count(0), 3u);  /* the foreign type is not a request */
}

TEST_F(sim_device, property_list_size_query)
{
    base_kernel_gpu_props req = {};
    int size = ops->ioctl(fd, BASE_IOCTL_GET_GPUPROPS, &req);
    ASSERT_GT(size, 0);
    uint8_t small[8];
    req.buffer = (uint64_t)(uintptr_t)small;
    req.size = sizeof(small);
    EXPECT_EQ(ops->ioctl(fd, BASE_IOCTL_GET_GPUPROPS, &req), 8);
    uint32_t key;
    memcpy(&key, small, 4);
    EXPECT_EQ(key, (1u << 2) | 2);
}

TEST_F(sim_device, memory_budget_and_same_va_lifetime)
{
    zuno_sim_set_memory_budget(4);
    base_kernel_mem_alloc a = {};
    a.in.va_pages = 8;
    a.in.commit_pages = 5;
    a.in.flags = 0xf;
    EXPECT_EQ(ops->ioctl(fd, BASE_IOCTL_MEM_ALLOC, &a), -1);
    EXPECT_EQ(errno, ENOMEM);
    a.in.commit_pages = 4;
    a.in.flags = 0xf | 0x2000;
    ASSERT_EQ(ops->ioctl(fd, BASE_IOCTL_MEM_ALLOC, &a), 0);
    EXPECT_EQ(a.out.flags & 0x2000, 0x2000u);
    uint64_t cookie = a.out.gpu_va;
    EXPECT_EQ(ops->mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, cookie), MAP_FAILED); /* wrong length */
    void *p = ops->mmap(nullptr, 8 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, cookie);
    ASSERT_NE(p, MAP_FAILED);
    /* Its GPU address is now its CPU address. */
    base_kernel_mem_query q = {};
    q.in.gpu_addr = (uint64_t)(uintptr_t)p;
    q.in.query = BASE_MEM_QUERY_COMMIT_SIZE;
    ASSERT_EQ(ops->ioctl(fd, BASE_IOCTL_MEM_QUERY, &q), 0);
    EXPECT_EQ(q.out.value, 4u);
    base_kernel_mem_free f = { (uint64_t)(uintptr_t)p };
    EXPECT_EQ(ops->ioctl(fd, BASE_IOCTL_MEM_FREE, &f), -1);   /* goes with its mapping */
    EXPECT_EQ(ops->munmap(p, 8 * 4096), 0);
    EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, 0u);
    EXPECT_EQ(zuno_sim_get_mem_stats().committed_pages, 0u);
}

/* A blend shader's entry and return keep the high half of the code
 * address they leave, so same-VA memory (where the driver puts its code)
 * shares one 4 GiB window: over many mappings of mixed sizes, with some
 * unmapped between and the process mapping memory of its own in the
 * meantime, whose mappings never land in a range the device gave back. */
TEST_F(sim_device, same_va_memory_shares_one_four_gigabyte_window)
{
    std::vector<std::pair<void *, size_t>> live;
    std::vector<void *> own;
    auto map_one = [&](uint64_t pages) {
        base_kernel_mem_alloc a = {};
        a.in.va_pages = pages;
        a.in.commit_pages = 1;
        a.in.flags = 0x7 | 0x2000;
        ASSERT_EQ(ops->ioctl(fd, BASE_IOCTL_MEM_ALLOC, &a), 0);
        void *p = ops->mmap(nullptr, pages * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, a.out.gpu_va);
        ASSERT_NE(p, MAP_FAILED);
        static_cast<volatile uint8_t *>(p)[0] = 1;
        live.emplace_back(p, pages * 4096);
    };
    for (int round = 0; round < 4; ++round) {
        for (uint64_t pages : {1u, 16u, 3u, 4096u, 2u, 64u, 1u, 1024u})
            ASSERT_NO_FATAL_FAILURE(map_one(pages));
        /* Give back every other one, then let the process map its own. */
        for (size_t i = live.size(); i-- > 0;)
            if (i % 2) {
                ASSERT_EQ(ops->munmap(live[i].first, live[i].second), 0);
                live.erase(live.begin() + long(i));
            }
        for (int k = 0; k < 8; ++k) {
            void *q = mmap(nullptr, size_t(1 + k) << 20, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            ASSERT_NE(q, MAP_FAILED);
            own.push_back(q);
        }
    }
    const uint64_t high = uint64_t(uintptr_t(live[0].first)) >> 32;
    for (const auto &m : live) {
        EXPECT_EQ(uint64_t(uintptr_t(m.first)) >> 32, high) << m.first;
        EXPECT_EQ((uint64_t(uintptr_t(m.first)) + m.second - 1) >> 32, high) << m.first;
    }
    if (sizeof(void *) == 8) {
        for (void *q : own)
            EXPECT_NE(uint64_t(uintptr_t(q)) >> 32, high) << "the process's own mapping " << q << " in the window";
    }
    for (size_t k = 0; k < own.size(); ++k)
        munmap(own[k], (1 + k % 8) << 20);
    for (const auto &m : live)
        EXPECT_EQ(ops->munmap(m.first, m.second), 0);
    EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, 0u);
}

/* GPU-only memory is handed out clear of same-VA memory, whose GPU address
 * is its CPU mapping's: neither at an address same-VA memory holds nor at
 * one it would take next (a process whose mappings land near the VA base,
 * as under valgrind, put code and the tiler heap at one GPU address). */
TEST_F(sim_device, gpu_only_memory_never_meets_same_va_memory)
{
    auto same_va = [&](uint64_t pages) -> uint8_t * {
        base_kernel_mem_alloc a = {};
        a.in.va_pages = pages;
        a.in.commit_pages = pages;
        a.in.flags = 0xf | 0x2000;
        EXPECT_EQ(ops->ioctl(fd, BASE_IOCTL_MEM_ALLOC, &a), 0);
        void *p = ops->mmap(nullptr, pages * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, a.out.gpu_va);
        EXPECT_NE(p, MAP_FAILED);
        return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
    };
    /* Where the VA base is put back afterwards: past every address given. */
    const uint64_t resume = alloc(1) + 0x100000;
    uint8_t *held = same_va(2);
    uint8_t *freed = same_va(2);
    ASSERT_TRUE(held && freed);
    ASSERT_EQ(ops->munmap(freed, 2 * 4096), 0);
    for (uint8_t *at : { held, freed }) {
        SCOPED_TRACE(at == held ? "an address same-VA memory holds" : "an address same-VA memory takes next");
        zuno_sim_set_va_base(uint64_t(uintptr_t(at)));
        const uint64_t gpu_only = alloc(2);
        uint8_t *mapped = at == held ? held : same_va(2);
        ASSERT_TRUE(mapped);
        const uint64_t cpu = uint64_t(uintptr_t(mapped));
        EXPECT_TRUE(gpu_only + 2 * 4096 <= cpu || gpu_only >= cpu + 2 * 4096)
            << std::hex << gpu_only << " meets " << cpu;
        /* Each address reads its own memory. */
        const uint32_t mine = 0x5a5a0001u, other = 0xa5a50002u;
        memcpy(mapped + 4, &mine, 4);
        ASSERT_EQ(zuno_sim_gpu_write(gpu_only + 4, &other, 4), 0);
        uint32_t seen = 0;
        ASSERT_EQ(zuno_sim_gpu_read(cpu + 4, &seen, 4), 0);
        EXPECT_EQ(seen, mine);
        ASSERT_EQ(zuno_sim_gpu_read(gpu_only + 4, &seen, 4), 0);
        EXPECT_EQ(seen, other);
        if (mapped != held) {
            EXPECT_EQ(ops->munmap(mapped, 2 * 4096), 0);
        }
    }
    EXPECT_EQ(ops->munmap(held, 2 * 4096), 0);
    zuno_sim_set_va_base(resume);
}

/* Without a budget set, allocations may commit the memory size the device
 * reports, and no more. */
TEST_F(sim_device, default_budget_is_the_reported_memory_size)
{
    const uint64_t device_pages = (4ull << 30) / 4096, va_pages = device_pages + 1;
    base_kernel_mem_alloc a = {};
    a.in.va_pages = va_pages;
    a.in.commit_pages = va_pages;
    a.in.flags = 0xf;
    EXPECT_EQ(ops->ioctl(fd, BASE_IOCTL_MEM_ALLOC, &a), -1);
    EXPECT_EQ(errno, ENOMEM);
    a.in.commit_pages = 16;
    ASSERT_EQ(ops->ioctl(fd, BASE_IOCTL_MEM_ALLOC, &a), 0);
    const uint64_t gpu_va = a.out.gpu_va;
    auto commit = [&](uint64_t pages) {
        base_kernel_mem_commit c = { gpu_va, pages };
        return ops->ioctl(fd, BASE_IOCTL_MEM_COMMIT, &c);
    };
    EXPECT_EQ(commit(va_pages), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(commit(device_pages), 0);

    /* The budget follows the reported size, and a set budget holds until
     * the default is asked for again. */
    EXPECT_EQ(commit(16), 0);
    zuno_sim_set_property(12, 1u << 20);
    EXPECT_EQ(commit(257), -1);
    zuno_sim_set_memory_budget(UINT64_MAX);
    EXPECT_EQ(commit(va_pages), 0);
    EXPECT_EQ(commit(16), 0);
    zuno_sim_default_memory_budget();
    EXPECT_EQ(commit(256), 0);
    EXPECT_EQ(commit(257), -1);
    base_kernel_mem_free f = { gpu_va };
    EXPECT_EQ(ops->ioctl(fd, BASE_IOCTL_MEM_FREE, &f), 0);
    EXPECT_EQ(zuno_sim_get_mem_stats().committed_pages, 0u);
}

TEST_F(sim_device, counter_reader)
{
    base_kernel_hwcnt_reader_setup setup = { 4, 0xffff, 0xffff, 0xffff, 0xffff };
    int reader = ops->ioctl(fd, BASE_IOCTL_HWCNT_READER_SETUP, &setup);
    ASSERT_GE(reader, 0);
    uint32_t value = 0;
    ASSERT_EQ(ops->ioctl(reader, BASE_HWCNT_READER_GET_API_VERSION, &value), 0);
    EXPECT_EQ(value, 1u);
    ASSERT_EQ(ops->ioctl(reader, BASE_HWCNT_READER_GET_BUFFER_SIZE, &value), 0);
    /* job manager, tiler, one L2 slice, four shader cores: 64 counters each */
    EXPECT_EQ(value, 7u * 64 * 4);
    uint32_t size = value;
    void *map = ops->mmap(nullptr, 4 * size, PROT_READ, MAP_PRIVATE, reader, 0);
    ASSERT_NE(map, MAP_FAILED);
    struct pollfd pd = { reader, POLLIN, 0 };
    EXPECT_EQ(ops->poll(&pd, 1, 0), 0);
    ASSERT_EQ(ops->ioctl(reader, BASE_HWCNT_READER_DUMP, nullptr), 0);
    EXPECT_EQ(ops->poll(&pd, 1, 1000), 1);
    base_kernel_hwcnt_reader_metadata meta = {};
    ASSERT_EQ(ops->ioctl(reader, BASE_HWCNT_READER_GET_BUFFER, &meta), 0);
    EXPECT_EQ(meta.event_id, 0u);
    EXPECT_LT(meta.buffer_idx, 4u);
    EXPECT_EQ(ops->ioctl(reader, BASE_HWCNT_READER_PUT_BUFFER, &meta), 0);
    EXPECT_EQ(ops->ioctl(reader, BASE_HWCNT_READER_PUT_BUFFER, &meta), -1);
    EXPECT_EQ(ops->ioctl(reader, BASE_HWCNT_READER_SET_INTERVAL, reinterpret_cast<void *>(1000000)), 0);
    ops->munmap(map, 4 * size);
    EXPECT_EQ(ops->close(reader), 0);
}
