/* The shared fixture of the command-marshalling tests. */
#include "cmar/tests/cmar_test_util.h"

// Static because the hooks that read them are plain functions with no fixture pointer; SetUp
// resets both, so one test's change does not reach the next.
std::atomic<long> cmar_test::cores{ 4 };
std::atomic<int> cmar_test::sched_result{ EPERM };

cmar_test_atoms &cmar_test_recorded(void)
{
    // Never deleted, so a thread that still submits while the process exits finds it valid.
    static cmar_test_atoms *recorded = new cmar_test_atoms;
    return *recorded;
}

static int cmar_test_ioctl(int fd, unsigned long request, void *arg)
{
    if (request == BASE_IOCTL_JOB_SUBMIT) {
        const base_kernel_job_submit *s = static_cast<const base_kernel_job_submit *>(arg);
        cmar_test_atoms &r = cmar_test_recorded();
        std::lock_guard<std::mutex> lock(r.mutex);
        const base_jd_atom *atoms = reinterpret_cast<const base_jd_atom *>((uintptr_t)s->addr);
        // Copied before the request is forwarded, so a submit that the device refuses is recorded
        // too. Submits of 3 and 1 atoms leave 4 entries in `atoms` and {3, 1} in `batch_sizes`.
        r.atoms.insert(r.atoms.end(), atoms, atoms + s->nr_atoms);
        r.batch_sizes.push_back(s->nr_atoms);
    }
    return zuno_sim_ops()->ioctl(fd, request, arg);
}

static long cmar_test_cores(void)
{
    return cmar_test::cores_value();
}

static int cmar_test_sched(pthread_t, int, int)
{
    return cmar_test::sched_value();
}

void cmar_test::SetUp()
{
    cores = 4;
    sched_result = EPERM;
    hooks.configured_cpus = cmar_test_cores;
    hooks.set_scheduling = cmar_test_sched;
    osup_set_system_hooks(&hooks);
    ops = *zuno_sim_ops();
    ops.ioctl = cmar_test_ioctl;
    base_platform_set_ops(&ops);
    zuno_sim_reset();
    zuno_sim_set_chain_check(1);
    {
        std::lock_guard<std::mutex> lock(cmar_test_recorded().mutex);
        cmar_test_recorded().atoms.clear();
        cmar_test_recorded().batch_sizes.clear();
    }
    // Made last, so that its setup already runs on the hooks and the recording seam, with an empty
    // record.
    ctx = make_context();
    ASSERT_NE(ctx, nullptr);
}

void cmar_test::TearDown()
{
    // Null when SetUp failed or the test ended the context itself.
    if (ctx)
        destroy_context(ctx);
    ctx = nullptr;
    // The seams come off only after the context is gone, as its teardown may still use them.
    base_platform_set_ops(nullptr);
    osup_set_system_hooks(nullptr);
}

cctx_context *cmar_test::make_context(bool with_cmar)
{
    cctx_context *c = static_cast<cctx_context *>(calloc(1, sizeof(cctx_context)));
    if (!c)
        return nullptr;
    if (!base_context_create(&c->base, 1)) {
        free(c);
        return nullptr;
    }
    cmem_cctx_channels_init(c);
    // Each failure from here on undoes just the steps that succeeded, newest first.
    if (!cmem_cctx_init(c)) {
        base_context_term(&c->base);
        free(c);
        return nullptr;
    }
    if (with_cmar && !cmar_context_init(c)) {
        cmem_cctx_term(c);
        base_context_term(&c->base);
        free(c);
        return nullptr;
    }
    return c;
}

void cmar_test::destroy_context(cctx_context *c, bool with_cmar)
{
    // Pass false when command marshalling was never set up or the test has already terminated it.
    if (with_cmar)
        cmar_context_term(c);
    cmem_cctx_term(c);
    base_context_term(&c->base);
    free(c);
}

int cmar_test::enqueue_gpu(cmar_queue *queue, cmar_executor *gpu, cmar_job_payload *payload,
                           const cmar_dependency_list *deps, cmar_event **out)
{
    // Only enqueues: the caller still has to flush the queue and release the event.
    return cmar_enqueue_command(queue, gpu, payload, deps, nullptr, nullptr, out);
}

/* ---- The test executor ---- */

static uint8_t cmar_test_process(cmar_executor *executor, cutils_dlist *ready)
{
    cmar_test_executor *state = static_cast<cmar_test_executor *>(cmar_executor_get_user_data(executor));
    int call = state->calls++;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->call_ms.push_back(zuno_test_now_ms());
    }
    if (call == 0 && state->hold_first)
        return 1;
    while (ready->first) {
        cmar_command *command = CUTILS_CONTAINER_OF(cutils_dlist_pop_front(ready), cmar_command, link);
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            // Recorded before the completion, so a test that has waited for the event finds its id
            // here.
            state->order.push_back(reinterpret_cast<intptr_t>(cmar_executor_payload(executor, command)));
        }
        cmar_command_complete(command->event, state->status);
    }
    return 0;
}

// Empty because this executor posts no worker jobs whose results would need handling.
static void cmar_test_completion(cmar_executor *, uint64_t)
{
}

cmar_executor *cmar_test_executor_create(cctx_context *ctx, cmar_test_executor *state)
{
    // `state` comes back as the user data of each processing call, so it must outlive them.
    state->executor = cmar_executor_create(ctx, nullptr, nullptr, cmar_test_process, cmar_test_completion, nullptr,
                                           nullptr, nullptr, state);
    return state->executor;
}
