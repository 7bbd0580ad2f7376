/* The GPU job executor: atoms, atom numbers, dependency analysis, the
 * last-atom rule, hooks and the profiling wrap. */
#include "cmar/tests/cmar_test_util.h"
#include "tests/zuno_test_faults.h"

using cmar_gpu_test = cmar_test;

// Returns a copy made under the lock, so tests can keep pointers into it while further atoms are
// being recorded.
static std::vector<base_jd_atom> recorded_atoms()
{
    std::lock_guard<std::mutex> lock(cmar_test_recorded().mutex);
    return cmar_test_recorded().atoms;
}

// An atom carries the address of its command in udata[1]. The result points into the caller's
// vector and lasts no longer than it; null means that no atom names the command.
static const base_jd_atom *atom_of(const std::vector<base_jd_atom> &atoms, const cmar_command *command)
{
    /* The newest: command records are recycled. */
    for (size_t i = atoms.size(); i-- > 0;)
        if (atoms[i].udata[1] == (uint64_t)(uintptr_t)command)
            return &atoms[i];
    return nullptr;
}

// An atom has two dependency slots, so a command with three unrelated dependencies needs one more
// atom to gather two of them.
TEST_F(cmar_gpu_test, three_unrelated_dependencies_make_one_dependency_only_atom)
{
    cmar_executor *gpu = cmar_gl_executor_create(ctx, cmar_gl_executor, nullptr);
    cmar_queue *q = cmar_queue_create(ctx, CMAR_QUEUE_OUT_OF_ORDER, nullptr);
    cmar_job_payload payloads[5] = {};
    cmar_event *e[5];
    // The queue is out of order, so these three have no dependency on one another and none can
    // stand in for another.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(enqueue_gpu(q, gpu, &payloads[i], nullptr, &e[i]), 0);
    cmar_dependency_list *deps = cmar_dependency_list_create(ctx);
    for (int i = 0; i < 3; ++i)
        cmar_dependency_list_add(deps, e[i], 1);
    ASSERT_EQ(enqueue_gpu(q, gpu, &payloads[3], deps, &e[3]), 0);
    /* A dependency implied by another one adds nothing. */
    cmar_dependency_list_clear(deps);
    cmar_dependency_list_add(deps, e[0], 1);
    // e[3] already depends on e[0], so the fifth command needs to name e[3] only.
    cmar_dependency_list_add(deps, e[3], 1);
    ASSERT_EQ(enqueue_gpu(q, gpu, &payloads[4], deps, &e[4]), 0);
    cmar_dependency_list_release(deps);
    // Taken before the flush, while the events still lead to their commands. Afterwards the
    // pointers serve only as addresses to look up.
    cmar_command *d = e[3]->command, *f = e[4]->command;
    cmar_command *abc[3] = { e[0]->command, e[1]->command, e[2]->command };
    ASSERT_EQ(cmar_queue_flush(q), 0);
    EXPECT_EQ(cmar_events_wait(5, e), 0);

    std::vector<base_jd_atom> atoms = recorded_atoms();
    // Five commands with an atom each, plus the extra one.
    ASSERT_EQ(atoms.size(), 6u);
    int dependency_only = 0;
    const base_jd_atom *extra = nullptr;
    // The extra atom stands for no command, so its udata[1] is 0.
    for (const base_jd_atom &a : atoms)
        if (a.udata[1] == 0) {
            ++dependency_only;
            extra = &a;
        }
    ASSERT_EQ(dependency_only, 1);
    EXPECT_EQ(extra->jc, 0u);
    EXPECT_EQ(extra->core_req, 0x20u);
    uint8_t n[3];
    for (int i = 0; i < 3; ++i)
        n[i] = atom_of(atoms, abc[i])->atom_number;
    /* Newest first: c and b take the extra atom's slots, a the command's. */
    EXPECT_EQ(extra->pre_dep[0].atom_id, n[2]);
    EXPECT_EQ(extra->pre_dep[1].atom_id, n[1]);
    // The command's first slot names the extra atom, which brings in b and c, and its second names
    // a.
    const base_jd_atom *main_d = atom_of(atoms, d);
    EXPECT_EQ(main_d->pre_dep[0].atom_id, extra->atom_number);
    EXPECT_EQ(main_d->pre_dep[0].dependency_type, 1);
    EXPECT_EQ(main_d->pre_dep[1].atom_id, n[0]);
    const base_jd_atom *main_f = atom_of(atoms, f);
    EXPECT_EQ(main_f->pre_dep[0].atom_id, main_d->atom_number);
    // Atom numbers start at 1, so 0 marks an unused slot.
    EXPECT_EQ(main_f->pre_dep[1].atom_id, 0);
    for (cmar_event *x : e)
        cmar_event_release(x);
    cmar_queue_release(q);
}

TEST_F(cmar_gpu_test, held_atoms_order_an_in_order_queue)
{
    // In this mode an atom stays unfinished until the test releases it, which lets the test choose
    // the order of completion.
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    cmar_executor *gpu = cmar_gl_executor_create(ctx, cmar_gl_executor, nullptr);
    cmar_queue *q = cmar_queue_create(ctx, 0, nullptr);
    cmar_job_payload pa = {}, pb = {};
    cmar_event *a, *b;
    ASSERT_EQ(enqueue_gpu(q, gpu, &pa, nullptr, &a), 0);
    ASSERT_EQ(enqueue_gpu(q, gpu, &pb, nullptr, &b), 0);
    cmar_command *ca = a->command, *cb = b->command;
    ASSERT_EQ(cmar_queue_flush(q), 0);
    // Both atoms are in flight together: the queue does not keep b back until a is done but leaves
    // the order to the dependency between the atoms.
    ASSERT_TRUE(zuno_test_poll([&] { return zuno_sim_atoms_in_flight(ctx->base.fd) == 2; }));
    std::vector<base_jd_atom> atoms = recorded_atoms();
    const base_jd_atom *atom_a = atom_of(atoms, ca), *atom_b = atom_of(atoms, cb);
    ASSERT_TRUE(atom_a && atom_b);
    EXPECT_EQ(atom_b->pre_dep[0].atom_id, atom_a->atom_number);
    ASSERT_TRUE(zuno_test_poll([&] { return cmar_event_get_status(b) == CMAR_EVENT_RUNNING; }));
    // b is released first on purpose. Without its dependency on a it could complete now.
    ASSERT_EQ(zuno_sim_release_atom(ctx->base.fd, atom_b->atom_number), 0);
    EXPECT_EQ(cmar_event_get_status(b), CMAR_EVENT_RUNNING); /* waits for a in the kernel */
    ASSERT_EQ(zuno_sim_release_atom(ctx->base.fd, atom_a->atom_number), 0);
    EXPECT_EQ(cmar_event_wait(a), 0);
    EXPECT_EQ(cmar_event_wait(b), 0);
    cmar_event_release(a);
    cmar_event_release(b);
    cmar_queue_release(q);
}

TEST_F(cmar_gpu_test, out_of_atom_numbers_the_command_waits_and_runs_later)
{
    cmar_executor *gpu = cmar_gl_executor_create(ctx, cmar_gl_executor, nullptr);
    cmar_queue *q = cmar_queue_create(ctx, 0, nullptr);
    uint8_t taken[255];
    uint32_t left;
    // Takes the whole pool, numbers 1 to 255, so the command cannot get one.
    ASSERT_EQ(cmarp_atom_alloc(&ctx->cmar.atoms, 255, taken, &left), 0);
    EXPECT_EQ(left, 0u);
    cmar_job_payload payload = {};
    cmar_event *e;
    ASSERT_EQ(enqueue_gpu(q, gpu, &payload, nullptr, &e), 0);
    ASSERT_EQ(cmar_queue_flush(q), 0);
    // The ready list is shared with the back end, so it is read under the context's mutex.
    auto waiting = [&] {
        pthread_mutex_lock(&ctx->cmar.mutex);
        bool in_list = gpu->ready.first != nullptr;
        pthread_mutex_unlock(&ctx->cmar.mutex);
        return in_list;
    };
    // Waiting for the command to show up in the list ensures that the zero count below is not
    // merely read too early.
    ASSERT_TRUE(zuno_test_poll(waiting));
    EXPECT_EQ(zuno_sim_atoms_submitted(ctx->base.fd), 0u);
    /* Numbers come back without any message: the executor is called again
     * after its time-out. */
    for (uint8_t n : taken)
        cmarp_atom_release(&ctx->cmar.atoms, n);
    EXPECT_EQ(cmar_event_wait(e), 0);
    // Exactly one: the attempts made without a number submitted nothing.
    EXPECT_EQ(zuno_sim_atoms_submitted(ctx->base.fd), 1u);
    cmar_event_release(e);
    cmar_queue_release(q);
}

TEST_F(cmar_gpu_test, last_atom_holds_back_its_report_only_with_numbers_to_spare)
{
    cmar_executor *gpu = cmar_gl_executor_create(ctx, cmar_gl_executor, nullptr);
    cmar_queue *q = cmar_queue_create(ctx, 0, nullptr);
    struct spare_case { uint32_t taken; uint32_t req; };
    // The command takes one number itself. With 252 taken, 3 are free and 2 remain after it, so
    // 0x20 is dropped; with 251 taken, 4 are free and 3 remain, so it is kept. The limit is three
    // left over.
    static const spare_case cases[] = { { 0, 0x20 }, { 252, 0 }, { 251, 0x20 } };
    for (const spare_case &k : cases) {
        uint8_t taken[255];
        uint32_t left;
        ASSERT_EQ(cmarp_atom_alloc(&ctx->cmar.atoms, k.taken, taken, &left), 0);
        cmar_job_payload payload = {};
        payload.requirements = 0x20;
        cmar_event *e;
        ASSERT_EQ(enqueue_gpu(q, gpu, &payload, nullptr, &e), 0);
        cmar_command *c = e->command;
        ASSERT_EQ(cmar_queue_flush(q), 0);
        EXPECT_EQ(cmar_event_wait(e), 0);
        // The record grows over the cases, so the lookup has to pick the newest atom of a command.
        std::vector<base_jd_atom> atoms = recorded_atoms();
        const base_jd_atom *a = atom_of(atoms, c);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->core_req, k.req) << k.taken;
        // Gives back what this case took, so the next one starts from a full pool.
        for (uint32_t i = 0; i < k.taken; ++i)
            cmarp_atom_release(&ctx->cmar.atoms, taken[i]);
        cmar_event_release(e);
    }
    /* A wait-list command becomes one atom without work. */
    cmar_event *user = cmar_user_event_create(ctx);
    cmar_event *w;
    ASSERT_EQ(cmar_enqueue_command_with_wait_list(q, gpu, 1, &user, nullptr, &w, 1), 0);
    cmar_command *cw = w->command;
    cmar_queue_flush(q);
    // The user event completes after the flush, so the command is queued first and becomes able to
    // run only now.
    cmar_event_set_status(user, 0);
    EXPECT_EQ(cmar_event_wait(w), 0);
    std::vector<base_jd_atom> atoms = recorded_atoms();
    const base_jd_atom *a = atom_of(atoms, cw);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->core_req, 0u);
    EXPECT_EQ(a->jc, 0u);
    cmar_event_release(w);
    cmar_event_release(user);
    cmar_queue_release(q);
}

// Sequence numbers tell which atom is older. When they run out, those in use are moved down to
// make room.
TEST_F(cmar_gpu_test, atom_numbers_rebase_their_sequence_keeping_order)
{
    cmar_atom_allocator &atoms = ctx->cmar.atoms;
    uint8_t n[5];
    uint32_t left;
    ASSERT_EQ(cmarp_atom_alloc(&atoms, 3, n, &left), 0);
    EXPECT_EQ(n[0], 1);
    // 255 usable numbers less the three just taken.
    EXPECT_EQ(left, 252u);
    const uint8_t deps[1] = { n[0] };
    cmarp_atom_record_deps(&atoms, n[1], deps, 1);
    // The released number may be given out again, so the mask of n[1] must lose it; otherwise the
    // next holder would pass for a dependency of n[1].
    cmarp_atom_release(&atoms, n[0]); /* newer numbers forget it */
    EXPECT_EQ(atoms.masks[n[1]][0], 0u);
    // Set by hand to bring the counter to its end. The three numbers got sequences 1, 2 and 3, and
    // the first has been released, so 2 is now the lowest in use.
    atoms.next_sequence = UINT32_MAX - 1;
    ASSERT_EQ(cmarp_atom_alloc(&atoms, 2, &n[3], &left), 0);
    /* The oldest in use (sequence 2) became 1; order kept. */
    EXPECT_EQ(atoms.sequence[n[1]], 1u);
    EXPECT_EQ(atoms.sequence[n[2]], 2u);
    EXPECT_LT(atoms.sequence[n[2]], atoms.sequence[n[3]]);
    /* Nothing to rebase with sequence 1 in use. */
    atoms.next_sequence = UINT32_MAX;
    // n[1] now holds sequence 1, so nothing can move down, and the request is refused rather than
    // letting the counter wrap.
    EXPECT_EQ(cmarp_atom_alloc(&atoms, 1, n, &left), CMAR_ERROR_REFUSED);
}

namespace {
struct hook_log {
    std::mutex mutex;
    std::vector<std::pair<int, void *>> calls;
};
// A hook receives only the object, with no data pointer of its own, so it finds the log through
// this variable. It must be set before a command runs, and the log must outlive the last hook
// call.
hook_log *hooks_seen;
// One function per phase, so the log shows which hook ran.
template <int Phase> void hook(void *object)
{
    std::lock_guard<std::mutex> lock(hooks_seen->mutex);
    hooks_seen->calls.push_back({ Phase, object });
}
}

TEST_F(cmar_gpu_test, hooks_and_external_resources)
{
    hook_log log;
    hooks_seen = &log;
    cmar_context_set_hook(ctx, 1, 0, hook<0>);
    cmar_context_set_hook(ctx, 1, 1, hook<1>);
    cmar_context_set_hook(ctx, 1, 2, hook<2>);
    cmar_executor *gpu = cmar_gl_executor_create(ctx, cmar_gl_executor, nullptr);
    cmar_queue *q = cmar_queue_create(ctx, 0, nullptr);
    // The first word is the count, the resources follow. The atom points into this very array, so
    // it has to stay in place until the command has finished.
    uint64_t resources[3] = { 2, 0x1000, 0x2000 };
    int object = 0;
    cmar_slot_set *set = cmar_slot_set_create(ctx);
    cmar_slot_set_put(set, 0, resources);
    // The hooks are registered with 1 and receive the object from slot 1.
    cmar_slot_set_put(set, 1, &object);
    cmar_job_payload payload = {};
    cmar_event *e;
    ASSERT_EQ(cmar_enqueue_command(q, gpu, &payload, nullptr, nullptr, set, &e), 0);
    // Released before the flush, so the command must keep the set alive by itself until its hooks
    // have run.
    cmar_slot_set_release(set);
    cmar_command *c = e->command;
    ASSERT_EQ(cmar_queue_flush(q), 0);
    EXPECT_EQ(cmar_event_wait(e), 0);
    std::vector<base_jd_atom> atoms = recorded_atoms();
    const base_jd_atom *a = atom_of(atoms, c);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->nr_extres, 2);
    EXPECT_EQ(a->extres_list, (uint64_t)(uintptr_t)&resources[1]);
    EXPECT_EQ(a->core_req, 0x100u);
    ASSERT_EQ(log.calls.size(), 3u);
    // The phases run in the order 0, 1, 2, once each and with the same object.
    for (int phase = 0; phase < 3; ++phase) {
        EXPECT_EQ(log.calls[phase].first, phase);
        EXPECT_EQ(log.calls[phase].second, &object);
    }
    cmar_event_release(e);
    cmar_queue_release(q);
}

// Copies the bytes instead of casting the pointer, which keeps the read valid whatever the
// alignment or type of the storage.
static uint16_t u16_at(const uint8_t *job, unsigned offset)
{
    uint16_t v;
    memcpy(&v, job + offset, 2);
    return v;
}

static uint64_t u64_at(const uint8_t *job, unsigned offset)
{
    uint64_t v;
    memcpy(&v, job + offset, 8);
    return v;
}

/* A 3-job chain on a profiling queue gets a time-stamp job before and after
 * it; every index and dependency still names the job it did, and the
 * simulator's chain check accepts the result. */
TEST_F(cmar_gpu_test, profiling_wraps_a_job_chain)
{
    /* Its job chain is a dummy: the test follows the queue, not what the job
     * computes. */
    zuno_test_allow_gpu_faults();
    cmar_executor *gpu = cmar_gl_executor_create(ctx, cmar_gl_executor, nullptr);
    cmar_queue *q = cmar_queue_create(ctx, CMAR_QUEUE_PROFILING, nullptr);
    cmem_linear_gpu chains;
    ASSERT_EQ(cmem_linear_gpu_init(&chains, ctx, 12, 0xf), 0);
    ASSERT_NE(cmem_linear_gpu_chunk_begin(&chains), nullptr);
    uint8_t *jobs[3];
    for (uint8_t *&job : jobs) {
        cmem_hmem_handle h;
        ASSERT_EQ(cmem_linear_gpu_alloc(&chains, &h, 64, 6), 0);
        // The GPU address serves as a CPU pointer as well, so the test can write the job headers
        // directly.
        job = reinterpret_cast<uint8_t *>((uintptr_t)h.gpu_va);
        memset(job, 0, 64);
        job[16] = 3; /* null jobs, 64-bit next pointers */
    }
    // Job indices start at 1 and 0 means no dependency: the second job waits for job 1, the third
    // for jobs 2 and 1.
    const uint16_t deps[3][2] = { { 0, 0 }, { 1, 0 }, { 2, 1 } };
    for (int i = 0; i < 3; ++i) {
        uint16_t index = (uint16_t)(i + 1);
        // The header has its index at byte 18, its two dependencies at 20 and 22, and the address
        // of the next job at 24, which is 0 in the last job.
        memcpy(jobs[i] + 18, &index, 2);
        memcpy(jobs[i] + 20, deps[i], 4);
        uint64_t next = i < 2 ? (uint64_t)(uintptr_t)jobs[i + 1] : 0;
        memcpy(jobs[i] + 24, &next, 8);
    }
    cmar_job_payload payload = {};
    payload.job_chain = (uint64_t)(uintptr_t)jobs[0];
    payload.requirements = 0x1;
    cmar_event *e;
    // The wrapping is done during enqueue and written back into the caller's payload, so it can be
    // checked before anything is flushed.
    ASSERT_EQ(enqueue_gpu(q, gpu, &payload, nullptr, &e), 0);
    cmar_command *c = e->command;

    EXPECT_EQ(payload.requirements, 0x81u);
    const uint8_t *start = reinterpret_cast<const uint8_t *>((uintptr_t)payload.job_chain);
    const uint8_t *end = reinterpret_cast<const uint8_t *>((uintptr_t)payload.end_job);
    // The chain now begins with the new job, and the caller's first job comes second.
    ASSERT_NE(start, jobs[0]);
    EXPECT_EQ(start[16], 5);
    EXPECT_EQ(end[16], 5);
    // Two 64-bit stamps side by side: the job before the chain writes the first, the one after it
    // the second.
    EXPECT_EQ(u64_at(start, 32), payload.timestamps);
    EXPECT_EQ(u64_at(end, 32), payload.timestamps + 8);
    uint16_t start_index = u16_at(start, 18);
    // The start job's index has its top bit set, which keeps it apart from the small indices of
    // the chain.
    EXPECT_EQ(start_index & 0x8000, 0x8000);
    EXPECT_NE(u16_at(end, 18), start_index);
    // The links run from the start job through the three jobs to the end job.
    EXPECT_EQ(u64_at(start, 24), (uint64_t)(uintptr_t)jobs[0]);
    EXPECT_EQ(u64_at(jobs[2], 24), payload.end_job);
    struct header { uint16_t index, dep1, dep2; };
    // Each index goes up by one and the dependencies follow: the third job's { 2, 1 } becomes { 3,
    // 2 }. The first job depended on nothing and now waits for the start job.
    const header expect[3] = { { 2, start_index, 0 }, { 3, 2, 0 }, { 4, 3, 2 } };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(u16_at(jobs[i], 18), expect[i].index) << i;
        EXPECT_EQ(u16_at(jobs[i], 20), expect[i].dep1) << i;
        EXPECT_EQ(u16_at(jobs[i], 22), expect[i].dep2) << i;
    }
    // The end job waits for the last job of the chain, whose index is now 4.
    EXPECT_EQ(u16_at(end, 20), 4);

    ASSERT_EQ(cmar_queue_flush(q), 0);
    EXPECT_EQ(cmar_event_wait(e), 0);
    std::vector<base_jd_atom> atoms = recorded_atoms();
    // One command, three atoms: one before the chain, the chain itself and one after it. Each
    // waits for its predecessor, as the dependency checks below show.
    ASSERT_EQ(atoms.size(), 3u);
    EXPECT_EQ(atoms[0].core_req, 0x221u);
    EXPECT_EQ(atoms[1].jc, payload.job_chain);
    EXPECT_EQ(atoms[1].pre_dep[0].atom_id, atoms[0].atom_number);
    EXPECT_EQ(atoms[2].core_req, 0x201u); /* last atom: reported at once */
    EXPECT_EQ(atoms[2].pre_dep[0].atom_id, atoms[1].atom_number);
    // The closing atom carries the command's address, so it is the one that stands for the
    // command.
    EXPECT_EQ(atoms[2].udata[1], (uint64_t)(uintptr_t)c);
    // Two pairs of times; within each pair the first must not be later than the second.
    const uint64_t *times = cmar_event_get_profiling(e);
    EXPECT_NE(times[0], 0u);
    EXPECT_LE(times[0], times[1]);
    EXPECT_NE(times[2], 0u);
    EXPECT_LE(times[2], times[3]);

    /* A chain that comes round again faults in the kernel. */
    cmar_queue *plain = cmar_queue_create(ctx, 0, nullptr);
    // The second job now leads back to the first. Changing the chain is all right here because the
    // command using it has been waited for.
    const uint64_t back = (uint64_t)(uintptr_t)jobs[0];
    memcpy(jobs[1] + 24, &back, 8);
    cmar_job_payload broken = {};
    broken.job_chain = (uint64_t)(uintptr_t)jobs[0];
    cmar_event *f;
    ASSERT_EQ(enqueue_gpu(plain, gpu, &broken, nullptr, &f), 0);
    cmar_queue_flush(plain);
    // The status is the simulator's fault code with the top bit set, which makes it negative as an
    // int32_t and therefore an error.
    EXPECT_EQ(cmar_event_wait(f), (int32_t)(0x80000000u | ZUNO_SIM_CODE_JOB_FAULT));
    // The failure is kept on the queue too, not just in the event.
    EXPECT_EQ(cmar_queue_get_error(plain), 1u);
    EXPECT_EQ(cmar_queue_get_fault(plain), 1u);
    cmar_event_release(f);
    cmar_queue_release(plain);
    cmar_event_release(e);
    cmar_queue_release(q);
    // Released last, since the jobs of both commands live in this memory.
    cmem_linear_gpu_term(&chains);
}
