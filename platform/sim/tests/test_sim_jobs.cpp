/* The simulator's job dispatch: validation, chain walking, event stream. */
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/sim/tests/sim_test_util.h"

using sim_jobs = sim_test;

TEST_F(sim_jobs, refused_submissions_accept_nothing)
{
    base_jd_atom ok = atom(1);
    EXPECT_EQ(submit(&ok, 1, 40), -1);
    EXPECT_EQ(errno, EINVAL);

    base_jd_atom zero = atom(0);
    base_jd_atom self = atom(3);
    self.pre_dep[0] = { 3, BASE_JD_DEP_TYPE_DATA };
    base_jd_atom bad_type = atom(4);
    bad_type.pre_dep[1] = { 1, 3 };
    base_jd_atom untyped = atom(5);
    untyped.pre_dep[0] = { 1, BASE_JD_DEP_TYPE_INVALID };
    for (const base_jd_atom &bad : { zero, self, bad_type, untyped }) {
        base_jd_atom pair[2] = { atom(2), bad };
        EXPECT_EQ(submit(pair, 2), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(zuno_sim_atoms_in_flight(fd), 0u);
    }

    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    ASSERT_EQ(submit(&ok, 1), 0);
    EXPECT_EQ(submit(&ok, 1), -1);   /* number 1 is in flight */
    EXPECT_EQ(zuno_sim_atoms_in_flight(fd), 1u);
    EXPECT_EQ(zuno_sim_atoms_submitted(fd), 1u);
}

TEST_F(sim_jobs, reads_return_whole_records)
{
    base_jd_atom a[3] = { atom(1), atom(2), atom(3) };
    ASSERT_EQ(submit(a, 3), 0);
    uint8_t buffer[50];
    EXPECT_EQ(ops->read(fd, buffer, 50), 48);
    EXPECT_EQ(ops->read(fd, buffer, 23), 0);   /* no room for one record */
    EXPECT_EQ(ops->read(fd, buffer, 50), 24);
    EXPECT_EQ(ops->read(fd, buffer, 50), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(zuno_sim_events_delivered(fd), 3u);
}

TEST_F(sim_jobs, chains_are_walked_and_checked)
{
    uint64_t va = alloc(1);
    /* Job 0: a time-stamp job (type 5) writing to va + 512, then job 1. */
    uint8_t job[48] = {};
    job[16] = 5;
    uint64_t next = va + 64, target = va + 512;
    uint32_t kind = 2;
    memcpy(job + 24, &next, 8);
    memcpy(job + 32, &target, 8);
    memcpy(job + 40, &kind, 4);
    ASSERT_EQ(zuno_sim_gpu_write(va, job, 48), 0);
    memset(job, 0, sizeof(job));
    job[16] = 2; /* a null job */
    ASSERT_EQ(zuno_sim_gpu_write(va + 64, job, 48), 0);

    base_jd_atom a = atom(1, va, 0x20);
    ASSERT_EQ(submit(&a, 1), 0);
    base_jd_event ev;
    ASSERT_TRUE(event(&ev));
    EXPECT_EQ(ev.event_code, BASE_JD_EVENT_DONE);
    uint64_t stamp = 0;
    zuno_sim_gpu_read(target, &stamp, 8);
    EXPECT_NE(stamp, 0u);

    /* With checking on, a misaligned next job or memory outside any
     * allocation faults the atom; without, the walk just stops at memory
     * outside any allocation, and the misaligned job (a header of type 0)
     * is one the simulator does not run, which faults the atom too. */
    next = va + 72;
    uint8_t bad[32] = {};
    bad[16] = 3; /* a null job, 64-bit next pointer */
    memcpy(bad + 24, &next, 8);
    zuno_sim_gpu_write(va + 128, bad, 32);
    for (int check : { 0, 1 }) {
        zuno_sim_set_chain_check(check);
        const uint64_t faults = zuno_sim_run_faults(nullptr);
        base_jd_atom b[2] = { atom(2, va + 128, 0x20), atom(3, 0x7000000000ull, 0x20) };
        ASSERT_EQ(submit(b, 2), 0);
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(event(&ev));
            EXPECT_EQ(ev.event_code, check || ev.atom_number == 2 ? ZUNO_SIM_CODE_JOB_FAULT : BASE_JD_EVENT_DONE)
                << (int)ev.atom_number;
        }
        /* Every faulted run counts, whatever the device's later resets. */
        uint32_t code = 0;
        zuno_sim_reset();
        EXPECT_EQ(zuno_sim_run_faults(&code), faults + (check ? 2u : 1u));
        EXPECT_EQ(code, ZUNO_SIM_CODE_JOB_FAULT);
    }

    /* A chain that loops ends. */
    zuno_sim_set_chain_check(0);
    next = va + 192;
    memcpy(bad + 24, &next, 8);
    zuno_sim_gpu_write(va + 192, bad, 32);
    base_jd_atom loop = atom(4, va + 192, 0x20);
    ASSERT_EQ(submit(&loop, 1), 0);
    ASSERT_TRUE(event(&ev));
}

/* A job the simulator does not run says why on standard error, once per
 * cause in the process: the lost device it makes has a named cause, and a
 * run of many such jobs logs it once. */
TEST_F(sim_jobs, an_unmodelled_job_names_its_cause_once)
{
    uint64_t va = alloc(1);
    /* A write-value job (type 2) of a kind the simulator has no model of. */
    uint8_t job[48] = {};
    job[16] = 5;
    const uint64_t target = va + 512;
    const uint32_t kind = 7;
    memcpy(job + 32, &target, 8);
    memcpy(job + 40, &kind, 4);
    ASSERT_EQ(zuno_sim_gpu_write(va, job, 48), 0);
    const char line[] = "zuno-sim: write-value job not run: no model of its kind\n";
    for (uint8_t n : { 1, 2 }) {
        SCOPED_TRACE(n);
        testing::internal::CaptureStderr();
        base_jd_atom a = atom(n, va, 0x20);
        ASSERT_EQ(submit(&a, 1), 0);
        base_jd_event ev;
        const bool got = event(&ev);
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(got);
        EXPECT_EQ(ev.event_code, ZUNO_SIM_CODE_JOB_FAULT);
        EXPECT_EQ(said, n == 1 ? line : "");
    }
}

/* Chain checking: cycles and headers outside GPU memory fault; job indices
 * and dependencies are the scoreboard's and never fault. */
TEST_F(sim_jobs, chain_check_finds_malformed_chains)
{
    uint64_t va = alloc(1);
    struct job { uint64_t at; uint16_t index, dep1, dep2; uint64_t next; };
    struct chain_case { const char *what; std::vector<job> jobs; uint32_t code; };
    const chain_case cases[] = {
        { "good", { { 0, 1, 0, 0, 64 }, { 64, 2, 1, 0, 128 }, { 128, 3, 2, 1, 0 } }, BASE_JD_EVENT_DONE },
        { "cycle", { { 0, 0, 0, 0, 64 }, { 64, 0, 0, 0, 0 + 1 } }, ZUNO_SIM_CODE_JOB_FAULT },
        /* The job manager's scoreboard: indices repeat, and a dependency
         * on an index no earlier job holds waits for nothing. */
        { "index repeats", { { 0, 2, 0, 0, 64 }, { 64, 2, 2, 0, 0 } }, BASE_JD_EVENT_DONE },
        { "dependency on a later job", { { 0, 1, 2, 0, 64 }, { 64, 2, 0, 0, 0 } }, BASE_JD_EVENT_DONE },
        { "dependency on its own index", { { 0, 0x2001, 0x2001, 1, 0 } }, BASE_JD_EVENT_DONE },
        { "next job outside GPU memory", { { 0, 1, 0, 0, 2 } }, ZUNO_SIM_CODE_JOB_FAULT },
    };
    zuno_sim_set_chain_check(1);
    uint8_t number = 1;
    for (const chain_case &k : cases) {
        std::vector<uint8_t> zero(4096, 0);
        zuno_sim_gpu_write(va, zero.data(), zero.size());
        for (const job &j : k.jobs) {
            uint8_t h[32] = {};
            h[16] = 3; /* a null job, 64-bit next pointer */
            memcpy(h + 18, &j.index, 2);
            memcpy(h + 20, &j.dep1, 2);
            memcpy(h + 22, &j.dep2, 2);
            /* 1: back to the first job; 2: far outside any allocation. */
            uint64_t next = j.next == 1 ? va : j.next == 2 ? 0x7000000000ull : j.next ? va + j.next : 0;
            memcpy(h + 24, &next, 8);
            zuno_sim_gpu_write(va + j.at, h, 32);
        }
        base_jd_atom a = atom(number++, va, 0);
        ASSERT_EQ(submit(&a, 1), 0) << k.what;
        base_jd_event ev;
        ASSERT_TRUE(event(&ev)) << k.what;
        EXPECT_EQ(ev.event_code, k.code) << k.what;
    }
}

/* Without chain checking a chain runs at most 65536 jobs. The jobs after
 * them are not run: each counts as unmodelled under its type, for that
 * reason (the jobs of a cycle once each), and the atom faults. A chain of
 * exactly 65536 jobs runs whole. */
TEST_F(sim_jobs, jobs_past_the_most_a_chain_runs_are_counted_as_not_run)
{
    constexpr uint64_t MOST = 65536, NO_LOOP = ~0ull;
    struct chain_case {
        const char *what;
        uint64_t jobs;
        uint64_t loop_to; /* the job the last one names next */
        uint64_t not_run;
    };
    const chain_case cases[] = {
        { "65536 jobs", MOST, NO_LOOP, 0 },
        { "five jobs more", MOST + 5, NO_LOOP, 5 },
        { "a cycle of three after 65536 jobs", MOST + 3, MOST, 3 },
        { "a cycle of three after 65535 jobs", MOST + 2, MOST - 1, 3 },
        { "two jobs round and round", 2, 0, 2 },
        { "a cycle of every job of a longer chain", MOST + 100, 0, MOST + 100 },
    };
    const uint64_t pages = (MOST + 100) * 64 / 4096 + 1;
    const uint64_t va = alloc(pages);
    std::vector<uint8_t> memory(pages * 4096);
    zuno_sim_set_chain_check(0);
    uint8_t number = 1;
    for (const chain_case &k : cases) {
        SCOPED_TRACE(k.what);
        std::fill(memory.begin(), memory.end(), 0);
        for (uint64_t j = 0; j < k.jobs; ++j) {
            uint8_t *h = memory.data() + j * 64;
            h[16] = 3; /* a null job, 64-bit next pointer */
            const uint64_t to = j + 1 < k.jobs ? j + 1 : k.loop_to;
            const uint64_t next = to == NO_LOOP ? 0 : va + to * 64;
            memcpy(h + 24, &next, 8);
        }
        ASSERT_EQ(zuno_sim_gpu_write(va, memory.data(), memory.size()), 0);
        const zuno_sim_job_counts before = zuno_sim_get_job_counts(fd, 1);
        uint64_t reasons_before[ZUNO_SIM_REASON_COUNT] = {};
        zuno_sim_get_unmodelled_reasons(fd, reasons_before, ZUNO_SIM_REASON_COUNT);
        base_jd_atom a = atom(number++, va, 0);
        ASSERT_EQ(submit(&a, 1), 0);
        base_jd_event ev;
        ASSERT_TRUE(event(&ev));
        EXPECT_EQ(ev.event_code, k.not_run ? ZUNO_SIM_CODE_JOB_FAULT : BASE_JD_EVENT_DONE);
        const zuno_sim_job_counts after = zuno_sim_get_job_counts(fd, 1);
        EXPECT_EQ(after.modelled - before.modelled, MOST) << "the jobs run";
        EXPECT_EQ(after.unmodelled - before.unmodelled, k.not_run) << "the jobs not run";
        uint64_t reasons[ZUNO_SIM_REASON_COUNT] = {};
        zuno_sim_get_unmodelled_reasons(fd, reasons, ZUNO_SIM_REASON_COUNT);
        EXPECT_EQ(reasons[ZUNO_SIM_REASON_CHAIN_LENGTH] - reasons_before[ZUNO_SIM_REASON_CHAIN_LENGTH], k.not_run);
    }
}

TEST_F(sim_jobs, injected_failures)
{
    const uint64_t faults = zuno_sim_run_faults(nullptr);
    zuno_sim_fail_atom(fd, 7, 0);
    base_jd_atom a[2] = { atom(7), atom(8) };
    ASSERT_EQ(submit(a, 2), 0);
    base_jd_event ev;
    ASSERT_TRUE(event(&ev));
    EXPECT_EQ(ev.event_code, ZUNO_SIM_CODE_JOB_FAULT);
    ASSERT_TRUE(event(&ev));
    EXPECT_EQ(ev.event_code, BASE_JD_EVENT_DONE);
    EXPECT_EQ(zuno_sim_run_faults(nullptr), faults) << "an injected failure is no faulted run";
    /* Only the next atom with the number. */
    ASSERT_EQ(submit(a, 1), 0);
    ASSERT_TRUE(event(&ev));
    EXPECT_EQ(ev.event_code, BASE_JD_EVENT_DONE);

    /* Held atoms fail once released, with the code given; one released
     * before, or submitted after, runs. */
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    base_jd_atom held[3] = { atom(9), atom(10), atom(11) };
    ASSERT_EQ(submit(held, 3), 0);
    ASSERT_EQ(zuno_sim_release_atom(fd, 11), 0);
    ASSERT_TRUE(event(&ev));
    EXPECT_EQ(ev.atom_number, 11);
    EXPECT_EQ(ev.event_code, BASE_JD_EVENT_DONE);
    EXPECT_EQ(zuno_sim_fail_held(fd, 0x58), 2u);
    base_jd_atom later = atom(12);
    ASSERT_EQ(submit(&later, 1), 0);
    EXPECT_EQ(zuno_sim_release_all(fd), 3u);
    for (const uint8_t n : { 9, 10, 12 }) {
        ASSERT_TRUE(event(&ev));
        EXPECT_EQ(ev.atom_number, n);
        EXPECT_EQ(ev.event_code, n == 12 ? BASE_JD_EVENT_DONE : 0x58u) << (int)n;
    }
    zuno_sim_set_mode(ZUNO_SIM_MODE_IMMEDIATE);

    /* Requests: the 2nd and 3rd from now fail. */
    zuno_sim_fail_request(2, 2, 2, ENOMEM);
    uint64_t before = zuno_sim_request_count(2);
    EXPECT_EQ(submit(nullptr, 0), 0);
    EXPECT_EQ(submit(nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(submit(nullptr, 0), -1);
    EXPECT_EQ(submit(nullptr, 0), 0);
    EXPECT_EQ(zuno_sim_request_count(2), before + 4);
}

TEST_F(sim_jobs, devices_are_independent_and_closing_releases_everything)
{
    int other = ops->open("/dev/zuno0", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    base_jd_atom a = atom(1);
    ASSERT_EQ(submit(&a, 1), 0);
    base_kernel_job_submit s = { (uint64_t)(uintptr_t)&a, 1, 48 };
    ASSERT_EQ(ops->ioctl(other, BASE_IOCTL_JOB_SUBMIT, &s), 0);
    uint64_t va = alloc(4);
    void *p = ops->mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, va);
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(zuno_sim_atoms_in_flight(fd), 1u);
    EXPECT_EQ(zuno_sim_atoms_in_flight(other), 1u);
    EXPECT_EQ(ops->mmap(nullptr, 4096, PROT_READ, MAP_SHARED, other, va), MAP_FAILED);
    ops->close(fd);
    fd = -1;
    EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, 0u);
    EXPECT_EQ(zuno_sim_get_mem_stats().committed_pages, 0u);
    EXPECT_EQ(zuno_sim_atoms_in_flight(other), 1u);
    ops->munmap(p, 4096);
    ops->close(other);
}

TEST_F(sim_jobs, poll_times_out_while_a_fence_is_awaited)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    base_fence_record rec = { p[0], -1 };
    base_jd_atom a = atom(1, (uint64_t)(uintptr_t)&rec, BASE_JD_REQ_SOFT_FENCE_WAIT);
    ASSERT_EQ(submit(&a, 1), 0);
    struct pollfd pd = { fd, POLLIN, 0 };
    EXPECT_EQ(ops->poll(&pd, 1, 20), 0);
    close(p[1]);   /* a fence whose writer is gone counts as signalled */
    EXPECT_EQ(ops->poll(&pd, 1, 10000), 1);
    base_jd_event ev;
    EXPECT_TRUE(event(&ev));
    close(p[0]);
}

TEST_F(sim_jobs, termination_notice_with_nothing_in_flight)
{
    ASSERT_EQ(ops->ioctl(fd, BASE_IOCTL_POST_TERM, nullptr), 0);
    base_jd_event ev;
    ASSERT_TRUE(event(&ev));
    EXPECT_EQ(ev.event_code, BASE_JD_EVENT_DRV_TERMINATED);
    EXPECT_EQ(ev.atom_number, 0);
    ASSERT_EQ(ops->ioctl(fd, BASE_IOCTL_POST_TERM, nullptr), 0);
    EXPECT_FALSE(event(&ev));   /* once */
}

TEST_F(sim_jobs, a_waiting_poll_picks_up_fences_awaited_later)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    base_fence_record rec = { p[0], -1 };
    int polled = -1;
    std::thread waiter([&] {
        struct pollfd pd = { fd, POLLIN, 0 };
        polled = ops->poll(&pd, 1, 20000);
    });
    /* The poll above may or may not have started; either way it must see
     * the atom complete once the fence signals. */
    base_jd_atom a = atom(1, (uint64_t)(uintptr_t)&rec, BASE_JD_REQ_SOFT_FENCE_WAIT);
    ASSERT_EQ(submit(&a, 1), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    waiter.join();
    EXPECT_EQ(polled, 1);
    base_jd_event ev;
    EXPECT_TRUE(event(&ev));
    close(p[0]);
    close(p[1]);
}

TEST_F(sim_jobs, a_full_event_stream_holds_atoms_back_instead_of_dropping_events)
{
    /* More completions than the stream holds, none read meanwhile. */
    std::vector<base_jd_atom> batch;
    for (unsigned n = 1; n <= 255; ++n)
        batch.push_back(atom((uint8_t)n));
    const unsigned batches = 11;   /* 2805 events; the stream holds fewer */
    for (unsigned i = 0; i < batches; ++i)
        ASSERT_EQ(submit(batch.data(), 255), 0) << i;
    EXPECT_GT(zuno_sim_atoms_in_flight(fd), 0u);
    uint64_t events = 0;
    std::vector<base_jd_event> ev(64);
    for (int tries = 0; tries < 10000 && events < batches * 255u; ++tries) {
        ssize_t got = ops->read(fd, ev.data(), ev.size() * sizeof(base_jd_event));
        if (got > 0)
            events += (uint64_t)got / sizeof(base_jd_event);
    }
    EXPECT_EQ(events, batches * 255u);
    EXPECT_EQ(zuno_sim_atoms_in_flight(fd), 0u);
    EXPECT_EQ(zuno_sim_events_delivered(fd), batches * 255u);
}

/* Growable-memory jobs: an allocation (after the JIT set-up) makes a
 * GPU-only region for its id and writes its address to the record's region
 * word; a free gives it back. A live id, id 0, no set-up, or a region word
 * outside GPU memory fail the job and keep nothing. */
TEST_F(sim_jobs, growable_memory_jobs_make_and_free_regions)
{
    const uint64_t word = alloc(1);
    auto record = [&](uint8_t id, uint64_t region) {
        base_jit_alloc_record r = {};
        r.region = region;
        r.va_pages = 16;
        r.commit_pages = 2;
        r.extent = 4;
        r.id = id;
        return r;
    };
    auto run = [&](uint64_t jc, uint32_t req) {
        base_jd_atom a = atom(1, jc, req);
        EXPECT_EQ(submit(&a, 1), 0);
        base_jd_event ev = {};
        EXPECT_TRUE(event(&ev));
        return ev.event_code;
    };
    const uint32_t ALLOC = BASE_JD_REQ_SOFT_RECORD, FREE = BASE_JD_REQ_SOFT_BYTE;
    base_jit_alloc_record r = record(3, word);
    EXPECT_EQ(run((uintptr_t)&r, ALLOC), ZUNO_SIM_CODE_JOB_FAULT);      /* no set-up */
    base_kernel_jit_init init = {};
    init.va_pages = 1024;
    init.max_allocations = 255;
    ASSERT_EQ(ops->ioctl(fd, BASE_IOCTL_MEM_JIT_INIT, &init), 0);
    const zuno_sim_mem_stats before = zuno_sim_get_mem_stats();
    EXPECT_EQ(run((uintptr_t)&r, ALLOC), BASE_JD_EVENT_DONE);
    uint64_t region = 0;
    ASSERT_EQ(zuno_sim_gpu_read(word, &region, 8), 0);
    ASSERT_NE(region, 0u);
    uint64_t probe = 0;
    EXPECT_EQ(zuno_sim_gpu_read(region + 15 * 4096, &probe, 8), 0);
    EXPECT_EQ(zuno_sim_get_mem_stats().committed_pages, before.committed_pages + 2);

    base_jit_alloc_record again = record(3, word), zero = record(0, word),
                          outside = record(4, 0x10);
    for (const base_jit_alloc_record *bad : { &again, &zero, &outside })
        EXPECT_EQ(run((uintptr_t)bad, ALLOC), ZUNO_SIM_CODE_JOB_FAULT);
    EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, before.live_allocations + 1);

    EXPECT_EQ(run(3, FREE), BASE_JD_EVENT_DONE);
    EXPECT_NE(zuno_sim_gpu_read(region, &probe, 8), 0);
    EXPECT_EQ(zuno_sim_get_mem_stats().live_allocations, before.live_allocations);
    EXPECT_EQ(run(3, FREE), BASE_JD_EVENT_DONE);                        /* nothing left */
    EXPECT_EQ(run((uintptr_t)&r, ALLOC), BASE_JD_EVENT_DONE);           /* the id is free again */
}
