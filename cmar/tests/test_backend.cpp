/* The back-end thread: executor re-polls, kernel events, the shutdown
 * handshake, utility workers and real-time scheduling. */
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <thread>

#include "cmar/tests/cmar_test_util.h"
#include "memory/tests/cmem_test_util.h"

using cmar_backend_test = cmar_test;

/* An executor that asked to be called again is, within its 500 ms, with no
 * message at all, also while another context's back-end thread handles
 * messages of its own. */
TEST_F(cmar_backend_test, executor_asking_again_is_called_again_without_a_message)
{
    cmar_test_executor exec;
    exec.hold_first = 1;
    ASSERT_NE(cmar_test_executor_create(ctx, &exec), nullptr);
    cctx_context *other = make_context();
    ASSERT_NE(other, nullptr);
    cmar_queue *q = cmar_queue_create(ctx, 0, nullptr);
    cmar_queue *q2 = cmar_queue_create(other, 0, nullptr);
    cmar_event *e;
    ASSERT_EQ(cmar_enqueue_command(q, exec.executor, nullptr, nullptr, nullptr, nullptr, &e), 0);
    ASSERT_EQ(cmar_queue_flush(q), 0);
    ASSERT_TRUE(zuno_test_poll([&] { return exec.calls.load() >= 1; }));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(cmar_queue_finish(q2), 0);
    EXPECT_EQ(cmar_event_wait(e), 0);
    {
        std::lock_guard<std::mutex> lock(exec.mutex);
        ASSERT_EQ(exec.call_ms.size(), 2u);
        EXPECT_LT(exec.call_ms[1] - exec.call_ms[0], 5000u);
        EXPECT_GE(exec.call_ms[1] - exec.call_ms[0], 400u);
    }
    cmar_event_release(e);
    cmar_queue_release(q);
    cmar_queue_release(q2);
    destroy_context(other);
}

TEST_F(cmar_backend_test, kernel_events_without_a_command_only_free_their_number)
{
    uint8_t n;
    uint32_t left;
    ASSERT_EQ(cmarp_atom_alloc(&ctx->cmar.atoms, 1, &n, &left), 0);
    base_jd_event notice = {};
    notice.event_code = 0x1001;
    ASSERT_EQ(zuno_sim_post_event(ctx->base.fd, &notice), 0);
    base_jd_event ev = {};
    ev.event_code = BASE_JD_EVENT_DONE;
    ev.atom_number = n;
    ASSERT_EQ(zuno_sim_post_event(ctx->base.fd, &ev), 0);
    ASSERT_TRUE(zuno_test_poll([&] {
        pthread_mutex_lock(&ctx->cmar.atoms.mutex);
        uint32_t free_count = ctx->cmar.atoms.free_count;
        pthread_mutex_unlock(&ctx->cmar.atoms.mutex);
        return free_count == 255;
    }));
    /* The back end still works: the notice ended nothing. */
    cmar_queue *q = cmar_queue_create(ctx, 0, nullptr);
    EXPECT_EQ(cmar_queue_finish(q), 0);
    cmar_queue_release(q);
}

/* A wake-up whose message the back end already took (a poster that pushed
 * its message and was preempted before its eventfd write, while the back
 * end took the list) is consumed, not left readable: a readable eventfd
 * with an empty list would have the thread poll again at once, a core
 * spent until the next message. */
TEST_F(cmar_backend_test, a_wake_up_for_a_message_already_taken_is_consumed)
{
    cmar_queue *q = cmar_queue_create(ctx, 0, nullptr);
    ASSERT_EQ(cmar_queue_finish(q), 0); /* the thread is in its loop */
    ASSERT_EQ(cmarp_eventfd_signal(ctx->cmar.eventfd_render, 1), 0);
    const auto readable = [&] {
        pollfd p = { ctx->cmar.eventfd_render, POLLIN, 0 };
        return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    };
    EXPECT_TRUE(zuno_test_poll([&] { return !readable(); }, 5));
    clockid_t clock;
    ASSERT_EQ(pthread_getcpuclockid(ctx->cmar.backend, &clock), 0);
    const auto cpu_ns = [&] {
        timespec ts;
        clock_gettime(clock, &ts);
        return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
    };
    const uint64_t before = cpu_ns();
    const uint64_t start = zuno_test_now_ms();
    while (zuno_test_now_ms() - start < 200)
        usleep(10 * 1000);
    EXPECT_LT(cpu_ns() - before, 50ull * 1000 * 1000) << "the back-end thread polled in a loop while idle";
    EXPECT_EQ(cmar_queue_finish(q), 0); /* and still takes messages */
    cmar_queue_release(q);
}

/* The render list while the back end is kept off it (its processing lock
 * held): how many messages it holds and the eventfd's count, read and
 * written back under the list's lock so the back end sees it unchanged. */
struct render_list_view {
    uint32_t messages = 0;
    uint64_t wake_ups = 0;
};
static render_list_view view_render_list(cctx_context *ctx)
{
    cmar_context *c = &ctx->cmar;
    render_list_view v;
    pthread_mutex_lock(&c->render_mutex);
    for (cutils_dlist_item *i = c->render_list.first; i; i = i->next)
        ++v.messages;
    if (read(c->eventfd_render, &v.wake_ups, sizeof(v.wake_ups)) != (ssize_t)sizeof(v.wake_ups))
        v.wake_ups = 0;
    if (v.wake_ups) {
        EXPECT_EQ(write(c->eventfd_render, &v.wake_ups, sizeof(v.wake_ups)), (ssize_t)sizeof(v.wake_ups));
    }
    pthread_mutex_unlock(&c->render_mutex);
    return v;
}

/* Messages posted while the back end has not yet taken the list share
 * the wake-up of the first: one eventfd write for the lot, and every one
 * of them is taken when the back end gets to the list. */
TEST_F(cmar_backend_test, messages_queued_behind_others_share_one_wake_up)
{
    cmar_test_executor exec;
    ASSERT_NE(cmar_test_executor_create(ctx, &exec), nullptr);
    cmar_queue *queues[3] = {};
    cmar_event *events[3] = {};
    for (cmar_queue *&q : queues)
        ASSERT_NE(q = cmar_queue_create(ctx, 0, nullptr), nullptr);
    ASSERT_EQ(cmar_queue_finish(queues[0]), 0); /* the thread is in its loop */
    pthread_mutex_lock(&ctx->cmar.mutex);       /* and it cannot take the list */
    for (uint32_t k = 0; k < 3; ++k) {
        ASSERT_EQ(cmar_enqueue_command(queues[k], exec.executor, (void *)(intptr_t)(k + 1), nullptr, nullptr,
                                       nullptr, &events[k]),
                  0);
        ASSERT_EQ(cmar_queue_flush_ex(queues[k], 1), 0);
    }
    const render_list_view v = view_render_list(ctx);
    pthread_mutex_unlock(&ctx->cmar.mutex);
    EXPECT_EQ(v.messages, 3u);
    EXPECT_EQ(v.wake_ups, 1u) << "each message queued behind the first wrote its own wake-up";
    for (cmar_event *e : events) {
        EXPECT_EQ(cmar_event_wait(e), 0);
        cmar_event_release(e);
    }
    EXPECT_TRUE(zuno_test_poll([&] { return view_render_list(ctx).wake_ups == 0; }, 5));
    for (cmar_queue *q : queues)
        cmar_queue_release(q);
}

/* A wake-up that cannot be written (the eventfd's count at its top)
 * refuses the message and leaves nothing on the list: a refused flush
 * keeps its batch open and a second flush sends it once. */
TEST_F(cmar_backend_test, a_message_whose_wake_up_fails_is_refused_and_not_listed)
{
    cmar_test_executor exec;
    ASSERT_NE(cmar_test_executor_create(ctx, &exec), nullptr);
    cmar_queue *q = cmar_queue_create(ctx, 0, nullptr);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(cmar_queue_finish(q), 0);
    cmar_event *e = nullptr;
    ASSERT_EQ(cmar_enqueue_command(q, exec.executor, (void *)(intptr_t)7, nullptr, nullptr, nullptr, &e), 0);
    pthread_mutex_lock(&ctx->cmar.mutex);
    const uint64_t top = 0xFFFFFFFFFFFFFFFEull; /* no write can add to it */
    ASSERT_EQ(write(ctx->cmar.eventfd_render, &top, sizeof(top)), (ssize_t)sizeof(top));
    EXPECT_NE(cmar_queue_flush_ex(q, 1), 0);
    render_list_view v = view_render_list(ctx);
    EXPECT_EQ(v.messages, 0u);
    pthread_mutex_lock(&ctx->cmar.render_mutex);
    uint64_t drained = 0;
    EXPECT_EQ(read(ctx->cmar.eventfd_render, &drained, sizeof(drained)), (ssize_t)sizeof(drained));
    pthread_mutex_unlock(&ctx->cmar.render_mutex);
    pthread_mutex_unlock(&ctx->cmar.mutex);
    EXPECT_EQ(cmar_queue_flush_ex(q, 1), 0);
    EXPECT_EQ(cmar_event_wait(e), 0);
    EXPECT_EQ(cmar_queue_finish(q), 0);
    {
        std::lock_guard<std::mutex> lock(exec.mutex);
        EXPECT_EQ(exec.order, std::vector<intptr_t>{ 7 });
    }
    cmar_event_release(e);
    cmar_queue_release(q);
}

/* Threads posting at once, each waiting for its own commands: every
 * message is taken, whoever wrote the wake-up (a lost one would leave a
 * thread waiting for good). */
TEST_F(cmar_backend_test, posters_at_once_lose_no_wake_up)
{
    cmar_test_executor exec;
    ASSERT_NE(cmar_test_executor_create(ctx, &exec), nullptr);
    constexpr uint32_t threads = 4, rounds = 300;
    std::atomic<uint32_t> done{ 0 };
    std::vector<std::thread> posters;
    for (uint32_t t = 0; t < threads; ++t)
        posters.emplace_back([&] {
            cmar_queue *q = cmar_queue_create(ctx, 0, nullptr);
            for (uint32_t r = 0; q && r < rounds; ++r) {
                cmar_event *e = nullptr;
                if (cmar_enqueue_command(q, exec.executor, nullptr, nullptr, nullptr, nullptr, &e) != 0)
                    break;
                if (cmar_queue_flush_ex(q, 1) == 0 && cmar_event_wait(e) == 0)
                    done.fetch_add(1);
                cmar_event_release(e);
            }
            cmar_queue_release(q);
        });
    for (std::thread &p : posters)
        p.join();
    EXPECT_EQ(done.load(), threads * rounds);
}

static void *stop_backend(void *arg)
{
    cmar_context_stop_backend(static_cast<cctx_context *>(arg));
    return nullptr;
}

TEST_F(cmar_backend_test, termination_notice_waits_for_atoms_in_flight)
{
    zuno_sim_set_mode(ZUNO_SIM_MODE_HELD);
    cmar_executor *gpu = cmar_gl_executor_create(ctx, cmar_gl_executor, nullptr);
    cmar_queue *q = cmar_queue_create(ctx, 0, nullptr);
    cmar_job_payload payload = {};
    cmar_event *e;
    ASSERT_EQ(enqueue_gpu(q, gpu, &payload, nullptr, &e), 0);
    ASSERT_EQ(cmar_queue_flush(q), 0);
    ASSERT_TRUE(zuno_test_poll([&] { return zuno_sim_atoms_in_flight(ctx->base.fd) == 1; }));
    pthread_t stopper;
    ASSERT_EQ(pthread_create(&stopper, nullptr, stop_backend, ctx), 0);
    /* The quit message has been handled once its record is free again. */
    ASSERT_TRUE(zuno_test_poll([&] {
        pthread_mutex_lock(&ctx->cmar.message_mutex);
        bool all_free = ctx->cmar.message_free_count == ctx->cmar.message_total &&
                        __atomic_load_n(&ctx->cmar.stopped, __ATOMIC_ACQUIRE);
        pthread_mutex_unlock(&ctx->cmar.message_mutex);
        return all_free;
    }));
    EXPECT_EQ(zuno_sim_request_count(4), 0u);
    EXPECT_EQ(zuno_sim_release_all(ctx->base.fd), 1u);
    pthread_join(stopper, nullptr);
    EXPECT_EQ(zuno_sim_request_count(4), 1u);
    EXPECT_EQ(cmar_event_get_status(e), 0);
    cmar_event_release(e);
    cmar_queue_release(q);
}

namespace {
struct late_worker {
    sem_t gate;
    std::atomic<int> acquired{ 0 };
};
late_worker *late;

uint64_t late_job(void *arg)
{
    sem_wait(&late->gate);
    cmar_worker_release(static_cast<cmar_worker_slot *>(arg)); /* given back after the notice */
    return 0;
}

uint8_t late_process(cmar_executor *executor, cutils_dlist *ready)
{
    while (ready->first) {
        cmar_command *command = CUTILS_CONTAINER_OF(cutils_dlist_pop_front(ready), cmar_command, link);
        cmar_worker_slot *slot = cmar_worker_acquire(executor);
        if (slot) {
            late->acquired++;
            cmar_worker_post(slot, late_job, slot, 0);
        }
        cmar_command_complete(command->event, 0);
    }
    return 0;
}

void *open_gate_after_notice(void *arg)
{
    cctx_context *ctx = static_cast<cctx_context *>(arg);
    zuno_test_poll([&] { return __atomic_load_n(&ctx->base.term_notice_sent, __ATOMIC_ACQUIRE) != 0; }, 60);
    sem_post(&late->gate);
    return nullptr;
}
}

TEST_F(cmar_backend_test, teardown_finishes_when_a_worker_comes_back_after_the_notice)
{
    late_worker state;
    sem_init(&state.gate, 0, 0);
    late = &state;
    auto completion = [](cmar_executor *, uint64_t) {};
    cmar_executor *exec = cmar_executor_create(ctx, nullptr, nullptr, late_process, completion, nullptr, nullptr,
                                               nullptr, nullptr);
    cmar_queue *q = cmar_queue_create(ctx, 0, nullptr);
    cmar_event *e;
    ASSERT_EQ(cmar_enqueue_command(q, exec, nullptr, nullptr, nullptr, nullptr, &e), 0);
    ASSERT_EQ(cmar_queue_flush(q), 0);
    EXPECT_EQ(cmar_event_wait(e), 0);
    EXPECT_EQ(state.acquired.load(), 1);
    cmar_event_release(e);
    cmar_queue_release(q);
    pthread_t opener;
    ASSERT_EQ(pthread_create(&opener, nullptr, open_gate_after_notice, ctx), 0);
    cmar_context_term(ctx);
    pthread_join(opener, nullptr);
    EXPECT_EQ(ctx->base.term_notice_sent, 1u);
    destroy_context(ctx, false);
    ctx = nullptr;
    sem_destroy(&state.gate);
}

TEST_F(cmar_backend_test, workers_are_borrowed_highest_first_and_given_back)
{
    auto process = [](cmar_executor *, cutils_dlist *) -> uint8_t { return 0; };
    auto completion = [](cmar_executor *, uint64_t) {};
    cmar_executor *exec = cmar_executor_create(ctx, nullptr, nullptr, process, completion, nullptr, nullptr, nullptr,
                                               nullptr);
    std::vector<cmar_worker_slot *> slots;
    pthread_mutex_lock(&ctx->cmar.mutex);
    for (int i = 0; i < 4; ++i)
        slots.push_back(cmar_worker_acquire(exec));
    cmar_worker_slot *none = cmar_worker_acquire(exec);
    pthread_mutex_unlock(&ctx->cmar.mutex);
    EXPECT_EQ(slots[0]->index, 3u);
    EXPECT_EQ(slots[3]->index, 0u);
    EXPECT_EQ(none, nullptr);
    for (cmar_worker_slot *s : slots)
        cmar_worker_release(s);
    ASSERT_TRUE(zuno_test_poll([&] { return __atomic_load_n(&ctx->cmar.workers->free_mask, __ATOMIC_ACQUIRE) == 0xfu; }));
}

namespace {
std::atomic<int> sched_priority{ -1 };
int record_sched(pthread_t, int policy, int priority)
{
    sched_priority = policy == SCHED_RR ? priority : -2;
    return cmar_test::sched_value();
}
}

TEST_F(cmar_backend_test, realtime_priority_setting_and_refusal)
{
    hooks.set_scheduling = record_sched;
    cmar_queue *q = cmar_queue_create(ctx, 0, nullptr);
    struct prio_case { const char *text; int priority; };
    static const prio_case cases[] = { { "50", 50 }, { "0", 99 }, { "120", 99 }, { "abc", 99 }, { nullptr, 99 } };
    for (const prio_case &k : cases) {
        if (k.text)
            cdbg_env_set_string("ZUNO_SCHED_RT_THREAD_PRIORITY", k.text);
        else
            cdbg_env_set_string("ZUNO_SCHED_RT_THREAD_PRIORITY", nullptr);
        cmar_queue_set_realtime(q, 1);
        EXPECT_EQ(sched_priority.load(), k.priority) << (k.text ? k.text : "(none)");
    }
    /* Refused (EPERM): the queue's flag is set, the context keeps waking
     * the back end. */
    EXPECT_EQ(q->realtime, 1);
    EXPECT_EQ(ctx->cmar.realtime, 0u);
    EXPECT_EQ(cmar_queue_finish(q), 0);
    cmar_queue_set_realtime(q, 0);
    EXPECT_EQ(q->realtime, 0);

    /* Granted: flushes hand their batches over on the flushing thread. */
    sched_result = 0;
    cmar_queue_set_realtime(q, 1);
    EXPECT_EQ(ctx->cmar.realtime, 1u);
    cmar_queue_set_realtime(q, 0);
    EXPECT_EQ(ctx->cmar.realtime, 1u); /* never cleared */
    cmar_executor *gpu = cmar_gl_executor_create(ctx, cmar_gl_executor, nullptr);
    cmar_job_payload payload = {};
    cmar_event *e;
    ASSERT_EQ(enqueue_gpu(q, gpu, &payload, nullptr, &e), 0);
    cmar_queue_set_realtime(q, 1);
    ASSERT_EQ(cmar_queue_flush(q), 0);
    EXPECT_EQ(cmar_event_wait(e), 0);
    {
        std::lock_guard<std::mutex> lock(cmar_test_recorded().mutex);
        ASSERT_EQ(cmar_test_recorded().atoms.size(), 1u);
        EXPECT_EQ(cmar_test_recorded().atoms[0].prio, 1);
    }
    cmar_event *user = cmar_user_event_create(ctx);
    cmar_event *m;
    ASSERT_EQ(cmar_enqueue_marker(q, 1, &user, nullptr, &m), 0);
    ASSERT_EQ(cmar_queue_flush(q), 0);
    cmar_event_set_status(user, 0);
    EXPECT_EQ(cmar_event_wait(m), 0);
    EXPECT_EQ(cmar_queue_finish(q), 0);
    cmar_event_release(user);
    cmar_event_release(m);
    cmar_event_release(e);
    cmar_queue_release(q);
}

namespace {
/* A CPU executor in the usual shape: each ready command runs as a job on a
 * borrowed worker; the job's result arrives on the back end, which completes
 * the command and gives the worker back. */
struct worker_exec {
    cmar_worker_slot *slot = nullptr;
    cmar_command *running = nullptr;
    std::atomic<uint64_t> result{ 0 };
    std::atomic<int> off_backend{ 0 };
};
worker_exec *wexec;

uint64_t answer_job(void *arg)
{
    cmar_command_set_running(static_cast<cmar_command *>(arg));
    return 42;
}

uint8_t worker_process(cmar_executor *executor, cutils_dlist *ready)
{
    if (wexec->running)
        return 0; /* one at a time; called again when the worker is back */
    cmar_worker_slot *slot = cmar_worker_acquire(executor);
    if (!slot)
        return 1;
    cmar_command *command = CUTILS_CONTAINER_OF(cutils_dlist_pop_front(ready), cmar_command, link);
    wexec->slot = slot;
    wexec->running = command;
    cmar_worker_post(slot, answer_job, command, 0);
    return 0;
}

void worker_completion(cmar_executor *executor, uint64_t word)
{
    if (!cmarp_is_backend(cmar_executor_get_context(executor)))
        wexec->off_backend++;
    wexec->result = word;
    cmar_command *command = wexec->running;
    wexec->running = nullptr;
    cmar_worker_release(wexec->slot);
    cmar_command_complete(command->event, 0);
}
}

TEST_F(cmar_backend_test, worker_results_reach_the_executor_on_the_back_end)
{
    worker_exec state;
    wexec = &state;
    cmar_executor *exec = cmar_executor_create(ctx, nullptr, nullptr, worker_process, worker_completion, nullptr,
                                               nullptr, nullptr, nullptr);
    cmar_queue *q = cmar_queue_create(ctx, 0, nullptr);
    std::atomic<int> running_seen{ 0 };
    cmar_callback_list *callbacks = cmar_callback_list_create(ctx);
    cmar_callback_list_add(callbacks, 1, [](void *, int32_t status, void *data) {
        if (status == 1)
            (*static_cast<std::atomic<int> *>(data))++;
    }, &running_seen);
    cmar_event *e[3];
    for (cmar_event *&x : e)
        ASSERT_EQ(cmar_enqueue_command(q, exec, nullptr, nullptr, callbacks, nullptr, &x), 0);
    cmar_callback_list_release(callbacks);
    ASSERT_EQ(cmar_queue_flush(q), 0);
    EXPECT_EQ(cmar_events_wait(3, e), 0);
    EXPECT_EQ(state.result.load(), 42u);
    EXPECT_EQ(state.off_backend.load(), 0);
    EXPECT_EQ(running_seen.load(), 3);
    ASSERT_TRUE(zuno_test_poll([&] { return __atomic_load_n(&ctx->cmar.workers->free_mask, __ATOMIC_ACQUIRE) == 0xfu; }));
    for (cmar_event *x : e)
        cmar_event_release(x);
    cmar_queue_release(q);
}

/* Flushes leave the last 12 cached records to the back end and workers: with
 * fewer free, a record comes from the heap and goes back to it once freed. */
TEST_F(cmar_backend_test, flush_records_beyond_the_cache_come_from_the_heap)
{
    cmar_context *c = &ctx->cmar;
    cutils_dlist held = {};
    pthread_mutex_lock(&c->message_mutex);
    for (int i = 0; i < 20; ++i) {
        cutils_dlist_push_back(&held, cutils_dlist_pop_front(&c->message_free));
        c->message_free_count--;
        osup_sem_trywait(&c->record_sem);
    }
    pthread_mutex_unlock(&c->message_mutex);
    cmar_queue *q = cmar_queue_create(ctx, 0, nullptr);
    cmar_event *m;
    ASSERT_EQ(cmar_enqueue_marker(q, 0, nullptr, nullptr, &m), 0);
    ASSERT_EQ(cmar_queue_flush(q), 0);
    EXPECT_EQ(cmar_event_wait(m), 0);
    ASSERT_TRUE(zuno_test_poll([&] {
        pthread_mutex_lock(&c->message_mutex);
        bool back = c->message_total == 32 && c->message_free_count == 12;
        pthread_mutex_unlock(&c->message_mutex);
        return back;
    }));
    pthread_mutex_lock(&c->message_mutex);
    while (held.first) {
        cutils_dlist_push_back(&c->message_free, cutils_dlist_pop_front(&held));
        c->message_free_count++;
        osup_sem_post(&c->record_sem);
    }
    pthread_mutex_unlock(&c->message_mutex);
    cmar_event_release(m);
    cmar_queue_release(q);
}

/* What the back-end thread frees for API threads stays in its own caches,
 * out of reach of theirs, until it is asked to give it back. */
TEST_F(cmar_backend_test, the_back_end_gives_its_caches_back_on_request)
{
    struct probe {
        cmem_heap heap;
        cmem_pool pool;
        void *blocks[4];
        void *objects[4];
        bool free_them;
        bool on_backend;
        uint32_t heap_bytes, pooled;
    } p = {};
    ASSERT_EQ(cmem_heap_init(&p.heap, ctx, 12, CMARP_CHANNEL), 0);
    ASSERT_EQ(cmem_pool_init(&p.pool, ctx, 64, CMARP_CHANNEL), 0);
    for (int i = 0; i < 4; ++i) {
        ASSERT_NE(p.blocks[i] = cmem_heap_alloc(&p.heap, 48), nullptr);
        ASSERT_NE(p.objects[i] = cmem_pool_alloc(&p.pool), nullptr);
    }
    /* Runs `p`'s step as a completion callback of a user event, on the back
     * end, and waits for it. */
    auto on_backend = [&](bool free_them) {
        p.free_them = free_them;
        p.on_backend = false;
        cmar_event *e = cmar_user_event_create(ctx);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(cmar_event_add_callback(e, [](void *event, int32_t, void *data) {
            probe *q = static_cast<probe *>(data);
            q->on_backend = cmarp_is_backend(static_cast<cmar_event *>(event)->ctx);
            if (q->free_them)
                for (int i = 0; i < 4; ++i) {
                    cmem_heap_free(q->blocks[i]);
                    cmem_pool_free(q->objects[i]);
                }
            q->heap_bytes = cmemp_heap_cache_bytes(&q->heap);
            q->pooled = cmemp_pool_cache_count(&q->pool);
        }, &p, 0), 0);
        ASSERT_EQ(cmar_user_event_set_status(e, CMAR_EVENT_COMPLETE), 0);
        EXPECT_EQ(cmar_event_wait(e), CMAR_EVENT_COMPLETE);
        cmar_event_release(e);
        EXPECT_TRUE(p.on_backend);
    };
    on_backend(true);
    EXPECT_GT(p.heap_bytes, 0u);
    EXPECT_EQ(p.pooled, 4u);
    /* This thread's own flush reaches none of them. */
    cmem_flush_thread_caches();
    on_backend(false);
    EXPECT_GT(p.heap_bytes, 0u);
    EXPECT_EQ(p.pooled, 4u);
    ASSERT_EQ(cmar_context_flush_caches(ctx), CMAR_OK);
    on_backend(false);
    EXPECT_EQ(p.heap_bytes, 0u);
    EXPECT_EQ(p.pooled, 0u);
    EXPECT_EQ(cmem_test_heap_check(&p.heap.core), nullptr);
    cmem_heap_term(&p.heap);
    cmem_pool_term(&p.pool);
}

static int failing_poll(struct pollfd *, nfds_t, int)
{
    errno = EBADF;
    return -1;
}

TEST_F(cmar_backend_test, a_failing_poll_is_fatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ops.poll = failing_poll;
            cmar_queue *q = cmar_queue_create(ctx, 0, nullptr);
            cmar_queue_finish(q); /* wakes the thread into the failing poll */
            /* The marker may complete without the back end; the abort comes
             * from the back-end thread, so wait for it here. */
            for (;;)
                pause();
        },
        "CMAR: In file: cmar/src/zuno_cmar_renderer  line: 1268 cmarp_backend_thread\n"
        "Error polling for CMAR events, error no 9");
}
