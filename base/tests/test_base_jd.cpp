/* Job submission and job events over the simulated device: event reads,
 * completion order, failure propagation, termination and soft events. */
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "base/tests/base_test_util.h"

// Submits atoms to a simulated device and checks the events that come back: their number, order,
// codes and user data. Atoms are built by one helper and their events drained by another that does
// not block. Tests that need control over completion switch to held mode before submitting and
// then release atoms by number. Failures come from replaced read and poll operations, which take
// their errno from file-level variables, or from failures injected into the simulator.
class base_jd : public base_ctx_test {
protected:
    // The user data is derived from the atom number, so an event can be matched to its atom:
    // number 5 carries 0x1005 and 0x2005. A dep of 0 means no dependency, which is why the tests
    // number atoms from 1.
    static base_jd_atom atom(uint8_t number, uint8_t dep = 0, uint8_t dep_type = 0, uint32_t req = 0x20)
    {
        base_jd_atom a = {};
        a.atom_number = number;
        a.udata[0] = 0x1000u + number;
        a.udata[1] = 0x2000u + number;
        a.pre_dep[0].atom_id = dep;
        a.pre_dep[0].dependency_type = dep_type;
        a.core_req = req;
        return a;
    }
    /* Reads whatever events are ready (the descriptor is non-blocking). */
    std::vector<base_jd_event> read_events()
    {
        std::vector<base_jd_event> out;
        base_jd_event ev[8];
        for (;;) {
            struct pollfd p = { base_jd_event_fd(&ctx), POLLIN, 0 };
            // Polling first matters because a read with nothing queued fails with EAGAIN, which
            // base_jd_event_read turns into a termination record. Without the poll an empty queue
            // would look like a dead stream.
            if (base_platform_get_ops()->poll(&p, 1, 0) <= 0)
                break;
            uint32_t n = base_jd_event_read(&ctx, ev, 8);
            out.insert(out.end(), ev, ev + n);
            // A termination record on its own ends the drain, since a broken stream that still
            // polls as ready would keep the loop running.
            if (n == 1 && ev[0].event_code == BASE_JD_EVENT_DRV_TERMINATED)
                break;
        }
        return out;
    }
};

static ssize_t read_50(int, void *buffer, size_t count)
{
    // The caller has to ask for all three records in one read.
    EXPECT_EQ(count, 3u * sizeof(base_jd_event));
    memset(buffer, 0, 50);
    // 50 bytes hold two whole records and a fragment of a third; the fragment must not be counted.
    return 50;
}

// Set by the test before each read, because the replacement is a plain function and cannot capture
// anything.
static int read_errno;
static ssize_t read_fails(int, void *, size_t)
{
    errno = read_errno;
    return -1;
}

TEST_F(base_jd, partial_records_are_not_counted)
{
    base_test_ops t;
    t.ops.read = read_50;
    t.install();
    base_jd_event ev[3];
    EXPECT_EQ(base_jd_event_read(&ctx, ev, 3), 2u);
    // The counter goes up by one for the read call, not by the two records it returned.
    EXPECT_EQ(ctx.events_read, 1u);
}

TEST_F(base_jd, broken_stream_reads_as_one_termination_record)
{
    struct error_case { int err; const char *printed; };
    // Every error gives the caller one termination record. EBADF and EPIPE are silent, while the
    // others print a message.
    const error_case cases[] = {
        { EBADF, "" },
        { EPIPE, "" },
        { EAGAIN, "reading from event semaphore fd, events in queue and semaphore count probably out of sync: " },
        { EIO, "read: " },
    };
    base_test_ops t;
    t.ops.read = read_fails;
    t.install();
    for (const error_case &c : cases) {
        read_errno = c.err;
        base_jd_event ev[4];
        // The 0xee pattern makes sure that the event code checked below was written by this call.
        memset(ev, 0xee, sizeof(ev));
        testing::internal::CaptureStderr();
        EXPECT_EQ(base_jd_event_read(&ctx, ev, 4), 1u);
        std::string err = base_test_stderr_end();
        EXPECT_EQ(ev[0].event_code, BASE_JD_EVENT_DRV_TERMINATED);
        if (c.printed[0] == 0)
            EXPECT_EQ(err, "") << c.err;
        else
            EXPECT_EQ(err.rfind(c.printed, 0), 0u) << err;
    }
    /* Without room for a record nothing is read or written. */
    read_errno = EBADF;
    base_jd_event guard;
    memset(&guard, 0xee, sizeof(guard));
    // The replaced read would fail here and produce a record, so an untouched guard shows that a
    // count of 0 returns early.
    EXPECT_EQ(base_jd_event_read(&ctx, &guard, 0), 0u);
    EXPECT_EQ(guard.event_code, 0xeeeeeeeeu);
}

TEST_F(base_jd, pre_dependency_orders_completion)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    base_jd_atom atoms[2] = { atom(1), atom(2, 1, BASE_JD_DEP_TYPE_ORDER) };
    base_jd_submit(&ctx, atoms, 2);
    EXPECT_EQ(zuno_sim_atoms_in_flight(ctx.fd), 2u);
    /* Releasing the dependant first completes nothing. */
    ASSERT_EQ(zuno_sim_release_atom(ctx.fd, 2), 0);
    // Atom 2 is released but still depends on atom 1, so neither has an event yet.
    EXPECT_TRUE(read_events().empty());
    ASSERT_EQ(zuno_sim_release_atom(ctx.fd, 1), 0);
    std::vector<base_jd_event> ev = read_events();
    // Releasing atom 1 completes both, the dependency first.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].atom_number, 1);
    EXPECT_EQ(ev[1].atom_number, 2);
    for (const base_jd_event &e : ev) {
        EXPECT_EQ(e.event_code, BASE_JD_EVENT_DONE);
        EXPECT_EQ(e.udata[0], 0x1000u + e.atom_number);
        EXPECT_EQ(e.udata[1], 0x2000u + e.atom_number);
    }
    // An atom that has already completed cannot be released again.
    EXPECT_EQ(zuno_sim_release_atom(ctx.fd, 1), -1);
}

TEST_F(base_jd, failed_dependency_propagates_only_through_data_dependencies)
{
    // The failure is armed before the submission because atoms outside held mode can complete at
    // once.
    zuno_sim_fail_atom(ctx.fd, 1, 0x44);
    base_jd_atom atoms[4] = {
        atom(1),
        atom(2, 1, BASE_JD_DEP_TYPE_DATA),
        atom(3, 1, BASE_JD_DEP_TYPE_ORDER),
        atom(4, 2, BASE_JD_DEP_TYPE_DATA),   /* transitively */
    };
    base_jd_submit(&ctx, atoms, 4);
    std::vector<base_jd_event> ev = read_events();
    ASSERT_EQ(ev.size(), 4u);
    // Indexed by atom number so that the check does not depend on the order of the events.
    uint32_t code[5] = {};
    for (const base_jd_event &e : ev)
        code[e.atom_number] = e.event_code;
    EXPECT_EQ(code[1], 0x44u);
    EXPECT_EQ(code[2], 0x44u);
    EXPECT_EQ(code[3], BASE_JD_EVENT_DONE);
    // Atom 4 does not name atom 1; the code reaches it through atom 2.
    EXPECT_EQ(code[4], 0x44u);
}

TEST_F(base_jd, every_atom_yields_one_event)
{
    /* 255 atoms in five batches: chains, fan-in and independent ones. */
    std::vector<base_jd_atom> atoms;
    // Dependencies point only to lower numbers, so they are in the same batch or an earlier one.
    // Atom 15, for example, has a data dependency on 14 and an order dependency on 5.
    for (unsigned n = 1; n <= 255; ++n) {
        base_jd_atom a = atom((uint8_t)n);
        if (n % 3 == 0)
            a.pre_dep[0] = { (uint8_t)(n - 1), BASE_JD_DEP_TYPE_DATA };
        if (n % 5 == 0 && n > 10)
            a.pre_dep[1] = { (uint8_t)(n - 10), BASE_JD_DEP_TYPE_ORDER };
        atoms.push_back(a);
    }
    // Holding the atoms keeps all 255 in flight together, which the count after the five batches
    // of 51 confirms.
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    for (unsigned i = 0; i < 255; i += 51)
        base_jd_submit(&ctx, &atoms[i], 51);
    EXPECT_EQ(zuno_sim_atoms_in_flight(ctx.fd), 255u);
    EXPECT_EQ(zuno_sim_release_all(ctx.fd), 255u);
    std::vector<base_jd_event> ev;
    // The bound on the tries makes a lost event fail the test instead of hanging it.
    for (int tries = 0; tries < 100 && ev.size() < 255; ++tries) {
        std::vector<base_jd_event> more = read_events();
        ev.insert(ev.end(), more.begin(), more.end());
    }
    ASSERT_EQ(ev.size(), 255u);
    bool seen[256] = {};
    for (const base_jd_event &e : ev) {
        EXPECT_FALSE(seen[e.atom_number]);
        seen[e.atom_number] = true;
        EXPECT_EQ(e.udata[1], 0x2000u + e.atom_number);
    }
    // A second drain would expose duplicates that arrived after the 255th event.
    EXPECT_TRUE(read_events().empty());
}

TEST_F(base_jd, empty_and_refused_submissions)
{
    base_jd_submit(&ctx, nullptr, 0);
    // A submission of zero atoms still sends its request, but yields no event.
    EXPECT_EQ(zuno_sim_request_count(2), 1u);
    EXPECT_TRUE(read_events().empty());

    base_jd_atom twice[2] = { atom(9), atom(9) };
    // Using one number twice in a batch refuses the whole batch, so not even the first copy is in
    // flight. The plain submit call has no status to return and aborts instead.
    EXPECT_EQ(base_jd_submit_status(&ctx, twice, 2), BASE_ERROR_FAILED);
    EXPECT_EQ(zuno_sim_atoms_in_flight(ctx.fd), 0u);
    EXPECT_DEATH(base_jd_submit(&ctx, twice, 2), "");
}

TEST_F(base_jd, termination_notice_ends_the_stream_once_idle)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    base_jd_atom a = atom(5);
    base_jd_submit(&ctx, &a, 1);
    base_jd_event_term(&ctx);
    EXPECT_EQ(ctx.term_notice_sent, 1u);
    // The notice is accepted while atom 5 is in flight, but the termination record waits until
    // that atom has delivered its event.
    EXPECT_TRUE(read_events().empty());
    zuno_sim_release_atom(ctx.fd, 5);
    std::vector<base_jd_event> ev = read_events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].atom_number, 5);
    EXPECT_EQ(ev[1].event_code, BASE_JD_EVENT_DRV_TERMINATED);
    EXPECT_EQ(ev[1].event_code & BASE_JD_EVENT_CLASS_MASK, BASE_JD_EVENT_CLASS_KERNEL);
    // The termination record is delivered once; later drains find nothing.
    EXPECT_TRUE(read_events().empty());
}

TEST_F(base_jd, failed_termination_notice_is_fatal)
{
    zuno_sim_fail_request(4, 1, 1, EIO);
    EXPECT_DEATH(base_jd_event_term(&ctx),
                 "In file: base/src/zuno_base_gpuif  line: 288 base_jd_event_term\n"
                 "Could not notify message handler of driver termination\\. As a result, your "
                 "application may not terminate properly\\.");
}

static int poll_errno_calls;
static int poll_fails(struct pollfd *, nfds_t, int)
{
    // The first call reports an interruption and later ones EINVAL. Error number 22 in the
    // expected message therefore shows that the wait retried after EINTR and gave up only on the
    // second error.
    errno = poll_errno_calls++ == 0 ? EINTR : EINVAL;
    return -1;
}

TEST_F(base_jd, event_wait)
{
    base_jd_atom a = atom(3);
    base_jd_submit(&ctx, &a, 1);
    base_jd_event ev[4];
    EXPECT_EQ(base_jd_event_wait_v2(&ctx, ev, 4), 1u);
    EXPECT_EQ(ev[0].atom_number, 3);

    base_test_ops t;
    t.ops.poll = poll_fails;
    // Installed after the first wait, which needs the simulator's own poll to succeed.
    t.install();
    EXPECT_DEATH(base_jd_event_wait_v2(&ctx, ev, 4),
                 "In file: base/src/zuno_base_gpuif  line: 325 base_jd_event_wait_v2\n"
                 "Error polling for CMAR events, error no 22");
}

TEST_F(base_jd, other_event_classes_pass_unchanged)
{
    base_jd_event in = { 0x0801, 0, {}, { 7, 8 } };
    ASSERT_EQ(zuno_sim_post_event(ctx.fd, &in), 0);
    std::vector<base_jd_event> ev = read_events();
    ASSERT_EQ(ev.size(), 1u);
    // The comparison covers the whole record, so an unknown class must pass through with no field
    // altered.
    EXPECT_EQ(memcmp(&ev[0], &in, sizeof(in)), 0);
}

TEST_F(base_jd, soft_events_and_kernel_jobs)
{
    base_mem_handle h = base_mem_alloc(&ctx, 1, 1, 0, 0xf);
    ASSERT_NE(h, 0u);
    uint64_t word = BASE_MEM_HANDLE_ADDRESS(h);
    /* An atom waiting on the event word completes when the CPU sets it. */
    base_jd_atom wait = atom(1, 0, 0, BASE_JD_REQ_SOFT_EVENT_WAIT);
    wait.jc = word;
    base_jd_submit(&ctx, &wait, 1);
    EXPECT_TRUE(read_events().empty());
    EXPECT_EQ(base_soft_event_set(&ctx, word), BASE_OK);
    std::vector<base_jd_event> ev = read_events();
    ASSERT_EQ(ev.size(), 1u);
    uint8_t state = 0;
    zuno_sim_gpu_read(word, &state, 1);
    // Setting writes 1 into the event word and resetting writes 0, both visible to the GPU.
    EXPECT_EQ(state, 1);
    EXPECT_EQ(base_soft_event_reset(&ctx, word), BASE_OK);
    zuno_sim_gpu_read(word, &state, 1);
    EXPECT_EQ(state, 0);
    // An address outside any allocation is refused.
    EXPECT_EQ(base_soft_event_set(&ctx, 0x10), BASE_ERROR_FAILED);

    /* A time-stamp job fills its record. */
    base_jd_atom ts = atom(2, 0, 0, BASE_JD_REQ_SOFT_DUMP_TIMESTAMP);
    // The offset of 64 bytes keeps the record clear of the event word in the same page.
    ts.jc = word + 64;
    base_jd_submit(&ctx, &ts, 1);
    ASSERT_EQ(read_events().size(), 1u);
    base_jd_timestamp_record rec = {};
    zuno_sim_gpu_read(word + 64, &rec, sizeof(rec));
    EXPECT_NE(rec.gpu_timestamp, 0u);
    // The GPU time stamp is in nanoseconds on the same clock as the seconds field, so dividing by
    // 1000000000 must give that field exactly.
    EXPECT_EQ(rec.gpu_timestamp / 1000000000u, rec.sec);
}
