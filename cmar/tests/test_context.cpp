/* Set-up and teardown of the command-marshalling context. */
#include "cmar/tests/cmar_test_util.h"

#include "memory/tests/cmem_test_util.h"

using cmar_context_test = cmar_test;

// Each round builds and destroys a whole context, so no case inherits workers from the one before.
TEST_F(cmar_context_test, worker_count_follows_configured_cores_up_to_32)
{
    struct core_case { long cores; uint32_t workers; };
    static const core_case cases[] = { { 1, 1 }, { 4, 4 }, { 32, 32 }, { 48, 32 } };
    for (const core_case &k : cases) {
        cores = k.cores;
        cctx_context *c = make_context();
        ASSERT_NE(c, nullptr) << k.cores;
        EXPECT_EQ(c->cmar.workers->count, k.workers);
        // One bit per free worker: 4 workers give (1 << 4) - 1 = 0xf. Shifting a 32-bit value by
        // 32 is undefined, so the full mask is written out.
        EXPECT_EQ(c->cmar.workers->free_mask, k.workers == 32 ? 0xffffffffu : (1u << k.workers) - 1);
        destroy_context(c);
    }
    // With no cores reported there is no context at all, hence nothing to destroy.
    cores = 0;
    EXPECT_EQ(make_context(), nullptr);
}

/* A failure at any step leaves nothing behind: the channel of the context's
 * records is empty again and no thread keeps running. */
TEST_F(cmar_context_test, failure_at_every_step_undoes_the_steps_before)
{
    // With false, the test itself runs init and term on the marshalling part, so one context can
    // go through init many times.
    cctx_context *c = make_context(false);
    ASSERT_NE(c, nullptr);
    for (int step = 1; step <= 26; ++step) {
        cmarp_fail_step = step;
        EXPECT_EQ(cmar_context_init(c), 0) << step;
        EXPECT_EQ(cmem_test_channel_bytes(c, 19), 0) << step;
        EXPECT_EQ(c->cmar.workers_started, 0u) << step;
    }
    /* The fifth worker failing stops the four started ones. */
    cores = 8;
    // Eight cores ask for eight workers, so four are already running when the fifth fails.
    cmarp_fail_worker = 5;
    EXPECT_EQ(cmar_context_init(c), 0);
    EXPECT_EQ(c->cmar.workers_started, 0u);
    EXPECT_EQ(cmem_test_channel_bytes(c, 19), 0);
    // The test clears neither failure setting, so this success relies on each of them acting once.
    // It also shows that failed attempts leave the context fit for another init.
    ASSERT_EQ(cmar_context_init(c), 1);
    cmar_context_term(c);
    EXPECT_EQ(cmem_test_channel_bytes(c, 19), 0);
    destroy_context(c, false);
}

TEST_F(cmar_context_test, early_stop_posts_one_quit_and_teardown_none)
{
    uint64_t terms = zuno_sim_request_count(4);
    cmar_context_stop_backend(ctx);
    // Compared with a count taken beforehand, since requests made earlier are included in it.
    EXPECT_EQ(zuno_sim_request_count(4), terms + 1);
    EXPECT_EQ(ctx->cmar.stopped, 1u);
    cmar_context_stop_backend(ctx); /* nothing more */
    cmar_context_term(ctx);
    // Teardown after an early stop must notice the stop and not post a second quit.
    EXPECT_EQ(zuno_sim_request_count(4), terms + 1);
    destroy_context(ctx, false);
    ctx = nullptr;
}

TEST_F(cmar_context_test, executors_are_destroyed_at_teardown)
{
    // Static, so the lambdas can use it without a capture and still convert to plain function
    // pointers. It is reset by hand because it outlives a single run.
    static int terms;
    terms = 0;
    auto term = [](void *, cmar_executor *) { ++terms; };
    auto init = [](cctx_context *, void **priv, cmar_executor *) { *priv = &terms; return 0; };
    auto failing = [](cctx_context *, void **, cmar_executor *) { return 3; };
    auto process = [](cmar_executor *, cutils_dlist *) -> uint8_t { return 0; };
    auto completion = [](cmar_executor *, uint64_t) {};
    ASSERT_NE(cmar_executor_create(ctx, init, term, process, completion, nullptr, nullptr, nullptr, nullptr), nullptr);
    // A non-zero result from init makes creation fail.
    EXPECT_EQ(cmar_executor_create(ctx, failing, term, process, completion, nullptr, nullptr, nullptr, nullptr), nullptr);
    cmar_executor *gpu = cmar_gl_executor_create(ctx, cmar_gl_executor, nullptr);
    ASSERT_NE(gpu, nullptr);
    EXPECT_TRUE(cmar_executor_is_gpu(gpu));
    /* A GPU executor with a process entry of its own is still one; an
     * executor that merely runs the same entry is not. */
    cmar_executor *own = cmar_gl_executor_create(ctx, process, nullptr);
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(cmar_executor_is_gpu(own));
    cmar_executor *host = cmar_executor_create(ctx, nullptr, nullptr, cmar_gl_executor, completion, nullptr,
                                               nullptr, nullptr, nullptr);
    ASSERT_NE(host, nullptr);
    EXPECT_FALSE(cmar_executor_is_gpu(host));
    EXPECT_EQ(ctx->cmar.executors, host); /* newest first */
    cmar_context_term(ctx);
    // Two creations were given this term function. The one whose init failed must not have it
    // called, otherwise the count would be 2.
    EXPECT_EQ(terms, 1);
    destroy_context(ctx, false);
    ctx = nullptr;
}
