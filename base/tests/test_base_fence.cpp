/* Streams, fences, the kernel timeline and the small requests. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/tests/base_test_util.h"

// Drives the stream, fence, timeline and small-request calls against a simulated device, then
// checks both what they return and which requests the simulator counted. Fence tests pass records
// to the kernel through an atom's jc field and follow a fence by polling its descriptor. Held
// mode, injected failures and replaced platform operations have to be set up before the call they
// should affect. The job chain test also shares a file-level address with its own mmap
// replacement.
class base_fence : public base_ctx_test {
protected:
    static bool readable(int fd)
    {
        struct pollfd p = { fd, POLLIN, 0 };
        return poll(&p, 1, 0) == 1;
    }
};

struct name_case {
    // Each case gives the inputs, the expected status and the expected text; a refused case
    // expects an empty string.
    int pid;
    uint64_t address;
    int status;
    const char *name;
};

TEST(base_stream_name, always_fits_with_real_process_ids)
{
    // The limit is 32 bytes with the terminator. The 27 character case is 7 for "zunotl_", 7
    // digits, 1 underscore, 2 for "0x" and 10 hex digits. With 16 hex digits the sum is 33, so the
    // call must report the failure instead of cutting the name.
    static const name_case cases[] = {
        { 1234567, 0xf7e01000ull, BASE_OK, "zunotl_1234567_0xf7e01000" },
        { 100000, 0xf7e01000ull, BASE_OK, "zunotl_100000_0xf7e01000" },
        { 1, 0x10ull, BASE_OK, "zunotl_1_0x10" },
#if UINTPTR_MAX > 0xffffffffu
        { 1234567, 0x12345678abull, BASE_OK, "zunotl_1234567_0x12345678ab" },   /* 27 characters */
        { 4194304, 0x7ffd1234567full, BASE_OK, "zunotl_4194304_0x7ffd1234567f" }, /* 29 */
        /* An address with 16 significant digits cannot fit beside 7 digits. */
        { 1234567, 0xffffffffdeadbeefull, BASE_ERROR_OUT_OF_MEMORY, "" },
#endif
    };
    for (const name_case &c : cases) {
        char name[32];
        // Filling with 'x' lets the loop below prove that the call itself zeroed the rest of the
        // buffer. In the refused case that means all 32 bytes.
        memset(name, 'x', sizeof(name));
        EXPECT_EQ(base_stream_name(name, c.pid, reinterpret_cast<const void *>((uintptr_t)c.address)), c.status);
        EXPECT_STREQ(name, c.name);
        for (size_t i = strlen(name); i < sizeof(name); ++i)
            EXPECT_EQ(name[i], 0);
    }
}

TEST_F(base_fence, stream_fence_made_and_signalled_by_an_atom)
{
    int32_t stream = BASE_FD_NONE;
    ASSERT_EQ(base_stream_create(&ctx, &stream, &ctx), BASE_OK);
    ASSERT_GE(stream, 0);
    EXPECT_EQ(zuno_sim_request_count(24), 1u);

    base_fence_record rec = {};
    EXPECT_EQ(base_stream_get_fence_fd(&stream, &rec), BASE_OK);
    // This call only prepares the record: it stores the stream and leaves fence_fd at -1. The
    // fence itself appears when the trigger atom is submitted.
    EXPECT_EQ(rec.fence_fd, -1);
    EXPECT_EQ(rec.stream_fd, stream);

    // Held atoms stay in flight until released, which gives the test time to see the fence
    // unsignalled.
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    base_jd_atom make = {};
    make.atom_number = 1;
    make.core_req = BASE_JD_REQ_SOFT_FENCE_TRIGGER;
    // jc holds the address of the record here, and the submission writes the new descriptor
    // through it, so rec has to be alive at that point.
    make.jc = (uint64_t)(uintptr_t)&rec;
    base_jd_submit(&ctx, &make, 1);
    ASSERT_GE(rec.fence_fd, 0);                 /* made during the request */
    int32_t dup_fd = base_fence_dup(&rec.fence_fd);
    ASSERT_GE(dup_fd, 0);
    EXPECT_TRUE(fcntl(dup_fd, F_GETFD) & FD_CLOEXEC);

    /* A second atom waits for the fence. */
    base_fence_record wait_rec = { dup_fd, -1 };
    base_jd_atom wait = {};
    wait.atom_number = 2;
    wait.core_req = BASE_JD_REQ_SOFT_FENCE_WAIT;
    wait.jc = (uint64_t)(uintptr_t)&wait_rec;
    base_jd_submit(&ctx, &wait, 1);
    // Releasing atom 2 is not enough to finish it, because its fence is still unsignalled. Both
    // atoms therefore remain in flight.
    zuno_sim_release_atom(ctx.fd, 2);
    EXPECT_FALSE(readable(rec.fence_fd));
    EXPECT_EQ(zuno_sim_atoms_in_flight(ctx.fd), 2u);

    zuno_sim_release_atom(ctx.fd, 1);
    EXPECT_TRUE(readable(rec.fence_fd));
    // The duplicate refers to the same fence, so it signals together with the original.
    EXPECT_TRUE(readable(dup_fd));
    base_jd_event ev[4];
    uint32_t n = 0;
    // One wait may return a single event, so the loop adds up the counts and passes only the room
    // that is left.
    while (n < 2)
        n += base_jd_event_wait_v2(&ctx, ev + n, 4 - n);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(zuno_sim_atoms_in_flight(ctx.fd), 0u);

    base_fence_close(&rec.fence_fd);
    base_fence_close(&dup_fd);
    EXPECT_EQ(rec.fence_fd, BASE_FD_NONE);
    base_fence_close(&rec.fence_fd);            /* already closed: nothing */
    EXPECT_EQ(rec.fence_fd, BASE_FD_NONE);
    base_stream_close(&stream);
    EXPECT_EQ(stream, BASE_FD_NONE);
}

TEST_F(base_fence, fence_waiting_atom_completes_when_an_outside_fence_signals)
{
    int p[2];
    // The read end of a pipe can act as an outside fence: it is unreadable until a byte is
    // written.
    ASSERT_EQ(pipe(p), 0);
    int32_t fence = BASE_FD_NONE;
    ASSERT_EQ(base_fence_import(&ctx, &fence, p[0]), BASE_OK);
    // The import yields a descriptor of its own. That is why the fence and p[0] are closed
    // separately at the end.
    EXPECT_NE(fence, p[0]);
    base_fence_record rec = { fence, -1 };
    base_jd_atom wait = {};
    wait.atom_number = 7;
    wait.core_req = BASE_JD_REQ_SOFT_FENCE_WAIT;
    wait.jc = (uint64_t)(uintptr_t)&rec;
    base_jd_submit(&ctx, &wait, 1);
    struct pollfd pd = { ctx.fd, POLLIN, 0 };
    // A zero timeout shows that no event is pending before the write. The later poll allows ten
    // seconds, so completion need not be immediate.
    EXPECT_EQ(base_platform_get_ops()->poll(&pd, 1, 0), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(base_platform_get_ops()->poll(&pd, 1, 10000), 1);
    base_jd_event ev;
    EXPECT_EQ(base_jd_event_read(&ctx, &ev, 1), 1u);
    EXPECT_EQ(ev.atom_number, 7);
    base_fence_close(&fence);
    close(p[0]);
    close(p[1]);
}

TEST_F(base_fence, import_refusals_leave_no_descriptor)
{
    char path[] = "/tmp/zuno-fence-XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    // The open descriptor keeps the file usable, and the file disappears when it is closed.
    unlink(path);
    /* The lowest free number before the refusal; descriptors inherited from
     * the test runner may leave holes, so it need not be file + 1. */
    int lowest = fcntl(file, F_DUPFD, 0);
    ASSERT_GE(lowest, 0);
    // Freeing the number again lets the import's duplicate take it. If the import leaked that
    // duplicate, the same F_DUPFD call afterwards would return a higher number.
    close(lowest);
    // A value other than BASE_FD_NONE makes it visible that a refusal overwrites the output.
    int32_t fence = 5;
    EXPECT_EQ(base_fence_import(&ctx, &fence, file), BASE_ERROR_FAILED);
    EXPECT_EQ(fence, BASE_FD_NONE);
    int next = fcntl(file, F_DUPFD, 0);  /* the refused duplicate was closed: still free */
    EXPECT_EQ(next, lowest);
    close(next);
    fence = 5;
    EXPECT_EQ(base_fence_import(&ctx, &fence, -1), BASE_ERROR_FAILED);
    EXPECT_EQ(fence, BASE_FD_NONE);
    close(file);
}

TEST_F(base_fence, stream_creation_failure_leaves_the_descriptor)
{
    zuno_sim_fail_request(24, 1, 1, ENOMEM);
    int32_t stream = 42;
    EXPECT_EQ(base_stream_create(&ctx, &stream, &ctx), BASE_ERROR_FAILED);
    // Unlike a refused import, a failed stream creation does not touch the caller's variable.
    EXPECT_EQ(stream, 42);
}

TEST_F(base_fence, kernel_timeline)
{
    int32_t tl = 99;
    ASSERT_EQ(base_tl_acquire(&ctx, 0, &tl), BASE_OK);
    EXPECT_GE(tl, 0);
    int32_t other = 99;
    EXPECT_EQ(base_tl_acquire(&ctx, 0, &other), BASE_OK);   /* held elsewhere */
    // A timeline held elsewhere is reported as success with descriptor -1, so callers must look at
    // the descriptor as well as the status.
    EXPECT_EQ(other, -1);
    EXPECT_EQ(base_tl_flush(&ctx), BASE_OK);
    // Closing the descriptor gives the timeline up, and the next acquire succeeds in getting it.
    base_stream_close(&tl);
    EXPECT_EQ(base_tl_acquire(&ctx, 0, &other), BASE_OK);
    EXPECT_GE(other, 0);
    base_stream_close(&other);
    zuno_sim_fail_request(18, 1, 1, EINVAL);
    EXPECT_EQ(base_tl_acquire(&ctx, 0, &other), BASE_ERROR_FAILED);
}

TEST_F(base_fence, driver_version_text)
{
    zuno_sim_set_driver_version_text("zuno-kernel r1p2 abc");  /* 20 characters */
    uint64_t len = 0;
    ASSERT_EQ(base_get_driver_version(&ctx, nullptr, &len), BASE_OK);
    // A null buffer asks for the length alone: 15 characters of "U:v13a0-01rel0 " plus the 20 of
    // the kernel text. No terminator is counted.
    EXPECT_EQ(len, 35u);
    char buffer[64];
    // 15 bytes would hold just the prefix and 14 not even that; both must fail instead of
    // returning a shortened text.
    len = 15;
    EXPECT_EQ(base_get_driver_version(&ctx, buffer, &len), BASE_ERROR_FAILED);
    len = 14;
    EXPECT_EQ(base_get_driver_version(&ctx, buffer, &len), BASE_ERROR_FAILED);
    len = sizeof(buffer);
    ASSERT_EQ(base_get_driver_version(&ctx, buffer, &len), BASE_OK);
    EXPECT_EQ(len, 35u);
    EXPECT_EQ(std::string(buffer, 35), "U:v13a0-01rel0 zuno-kernel r1p2 abc");
}

TEST_F(base_fence, small_requests)
{
    EXPECT_EQ(base_jit_init(&ctx, 0x40000, 255, 0), BASE_OK);
    uint32_t id = 0;
    base_get_context_id(&ctx, &id);
    EXPECT_NE(id, 0u);
    zuno_sim_set_disjoint_counter(17);
    uint32_t counter = 0;
    EXPECT_EQ(base_disjoint_query(&ctx, &counter), BASE_OK);
    EXPECT_EQ(counter, 17u);

    const char text[] = "channel 1: 4096\n";
    EXPECT_EQ(base_mem_profile_add(&ctx, text, sizeof(text) - 1), BASE_OK);
    char seen[64];
    EXPECT_EQ(zuno_sim_last_mem_profile(ctx.fd, seen, sizeof(seen)), (int)sizeof(text) - 1);
    EXPECT_STREQ(seen, text);

    base_mem_handle h = base_mem_alloc(&ctx, 1, 1, 0, 0xf);
    // The second address lies 64 bytes into the same allocation, so an address need not be an
    // allocation's start.
    uint64_t addrs[2] = { BASE_MEM_HANDLE_ADDRESS(h), BASE_MEM_HANDLE_ADDRESS(h) + 64 };
    EXPECT_EQ(base_sticky_resource_map(&ctx, 2, addrs), BASE_OK);
    EXPECT_EQ(base_sticky_resource_unmap(&ctx, 2, addrs), BASE_OK);
    // One address outside the allocations makes the whole request fail, although the first is
    // still good.
    addrs[1] = 0x1000;
    EXPECT_EQ(base_sticky_resource_map(&ctx, 2, addrs), BASE_ERROR_FAILED);

    zuno_sim_fail_request(14, 1, 1, EINVAL);
    EXPECT_EQ(base_jit_init(&ctx, 0x40000, 255, 0), BASE_ERROR_FAILED);
}

static uint64_t walk_alloc_start;
static void *start_only_mmap(void *addr, size_t len, int prot, int flags, int fd, uint64_t off)
{
    // Refuses offsets strictly inside the two-page allocation. Its start and everything outside it
    // go on to the simulator.
    if (off > walk_alloc_start && off < walk_alloc_start + 2 * 4096) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    return zuno_sim_ops()->mmap(addr, len, prot, flags, fd, off);
}

TEST_F(base_fence, job_chain_walk_and_debug_mappings)
{
    base_mem_handle h = base_mem_alloc(&ctx, 2, 2, 0, 0xf);
    uint64_t va = BASE_MEM_HANDLE_ADDRESS(h);
    /* Three jobs: 64-bit next pointers, then a 32-bit one ending the chain. */
    uint8_t job[32] = {};
    job[16] = 1;
    // The jobs sit at va, va + 128 and va + 4096 + 64. All are 64-byte aligned, and the third is
    // on the second page.
    uint64_t next = va + 128;
    memcpy(job + 24, &next, 8);
    zuno_sim_gpu_write(va, job, 32);
    next = va + 4096 + 64;
    memcpy(job + 24, &next, 8);
    zuno_sim_gpu_write(va + 128, job, 32);
    job[16] = 0;
    // A zero next pointer ends the chain.
    memset(job + 24, 0, 8);
    zuno_sim_gpu_write(va + 4096 + 64, job, 32);
    uint64_t checks = zuno_sim_request_count(16);
    base_job_chain_walk(&ctx, va);
    // The walk issues request 16 once per job header, which makes this count the number of jobs
    // visited.
    EXPECT_EQ(zuno_sim_request_count(16), checks + 3);
    base_job_chain_walk(&ctx, va + 8);          /* not 64-byte aligned */
    base_job_chain_walk_enable(&ctx, false);
    base_job_chain_walk(&ctx, va);
    EXPECT_EQ(zuno_sim_request_count(16), checks + 3);
    base_job_chain_walk_enable(&ctx, true);
    // The flag has the inverse sense: enabling the walk clears it.
    EXPECT_EQ(ctx.flags & BASE_CONTEXT_FLAG_NO_CHAIN_WALK, 0u);
    EXPECT_EQ(zuno_sim_get_mem_stats().cpu_mappings, 0u);

    /* A kernel that maps allocations only from their start: the page of the
     * third job is reached through the allocation's start. Every header read
     * is synchronised both ways first. */
    walk_alloc_start = va;
    base_test_ops t;
    t.ops.mmap = start_only_mmap;
    t.install();
    uint64_t starts = zuno_sim_request_count(31), syncs = zuno_sim_request_count(15);
    base_job_chain_walk(&ctx, va);
    EXPECT_EQ(zuno_sim_request_count(16), checks + 6);
    // Only the third job's page has an offset that the replacement refuses, so a single lookup of
    // the allocation's start is needed.
    EXPECT_EQ(zuno_sim_request_count(31), starts + 1);
    // Three headers times two sync directions.
    EXPECT_EQ(zuno_sim_request_count(15), syncs + 6);
    EXPECT_EQ(zuno_sim_get_mem_stats().cpu_mappings, 0u);

    ASSERT_EQ(base_aux_map(&ctx, 2), BASE_OK);
    EXPECT_NE(ctx.aux_mapping, nullptr);
    EXPECT_EQ(ctx.aux_page_count, 2u);
    base_aux_unmap(&ctx);
    EXPECT_EQ(ctx.aux_mapping, nullptr);
    void *ro = base_ro_map(&ctx, 4096);
    EXPECT_NE(ro, nullptr);
    base_ro_unmap(ro, 4096);
}
