/* The common context: its module rows run and unwind in table order, the
 * singleton and private contexts live exactly as long as they should, and
 * the step runners that modules use for their own tables. */
#include <gtest/gtest.h>

#include <errno.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/zuno_base.h"
#include "common_context/tests/cctx_test_util.h"
#include "platform/sim/zuno_sim.h"

/* ---- A recording copy of the module step table ---- */

/* Each row calls the real row after logging "+NAME" (init) or "-NAME"
 * (term); the row `fail_row` fails without calling it. */
static std::vector<std::string> step_log;
static int fail_row = -1;
static cctx_module_step recording_steps[CCTX_MODULE_STEP_COUNT];

template <int N> static int recording_init(cctx_context *ctx)
{
    step_log.push_back(std::string("+") + cctx_module_steps[N].name);
    if (N == fail_row)
        return 0;
    return cctx_module_steps[N].init(ctx);
}

template <int N> static void recording_term(cctx_context *ctx)
{
    step_log.push_back(std::string("-") + cctx_module_steps[N].name);
    cctx_module_steps[N].term(ctx);
}

template <int... N> static void fill_recording_steps(std::integer_sequence<int, N...>)
{
    ((recording_steps[N] = { recording_init<N>, recording_term<N>, cctx_module_steps[N].name,
                             cctx_module_steps[N].mask }),
     ...);
}

static bool fail_executor;
static cmar_executor *test_executor_create(cctx_context *ctx)
{
    step_log.push_back("+executor");
    return fail_executor ? nullptr : cmar_gl_executor_create(ctx, cmar_gl_executor, nullptr);
}

class cctx_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        osup_set_system_hooks(&cctx_test_hooks);
        zuno_sim_reset();
        fill_recording_steps(std::make_integer_sequence<int, CCTX_MODULE_STEP_COUNT>());
        cctxp_steps = recording_steps;
        cctxp_executor_create = test_executor_create;
        step_log.clear();
        fail_row = -1;
        fail_executor = false;
    }
    void TearDown() override
    {
        cctxp_steps = cctx_module_steps;
        osup_set_system_hooks(nullptr);
    }

    /* Nothing of a context is left: no device, no GPU memory, no thread. A
     * dump the thread is writing may hold the last reference for a moment
     * and release it on the dump thread. */
    static void expect_nothing_left(const std::string &what)
    {
        EXPECT_TRUE(cctx_test_eventually([] { return !cctxp_dump_service_running(); })) << what;
        EXPECT_EQ(base_device_list_count(), 0u) << what;
        zuno_sim_mem_stats stats = zuno_sim_get_mem_stats();
        EXPECT_EQ(stats.live_allocations, 0u) << what;
        EXPECT_EQ(stats.cpu_mappings, 0u) << what;
        EXPECT_EQ(cctxp_dump_service_running(), 0) << what;
        /* A joined thread's entry may linger in /proc for a moment. */
        EXPECT_TRUE(cctx_test_eventually([] { return cctx_test_library_threads().empty(); })) << what;
    }
};

static std::vector<std::string> names_of_rows(uint32_t flags, char sign, bool reverse)
{
    std::vector<std::string> names;
    for (uint32_t i = 0; i < CCTX_MODULE_STEP_COUNT; ++i)
        if (cctx_module_steps[i].mask & flags)
            names.push_back(std::string(1, sign) + cctx_module_steps[i].name);
    if (reverse)
        std::reverse(names.begin(), names.end());
    return names;
}

TEST(cctx, module_rows_in_order_with_their_masks)
{
    struct row { const char *name; uint32_t mask; };
    static const row rows[CCTX_MODULE_STEP_COUNT] = {
        { "CDBG", 0x7fffffff }, { "BASE", 0x7fffffff }, { "CINSTR", 0x7fffffff },
        { "TL", 0x7fffffff },   { "CMEM", 0x7fffffff }, { "CMAR", 0x7fffffff },
        { "COBJ", 0x3 },        { "CPOM", 0x1 },        { "CDEPS", 0x3 },
        { "CFRAME", 0x3 },      { "CBLEND", 0x5 },      { "OPENCL", 0x3 },
        { "OPENGLES", 0x3 },
    };
    for (uint32_t i = 0; i < CCTX_MODULE_STEP_COUNT; ++i) {
        EXPECT_STREQ(cctx_module_steps[i].name, rows[i].name) << i;
        EXPECT_EQ(cctx_module_steps[i].mask, rows[i].mask) << i;
    }
    EXPECT_EQ(names_of_rows(CCTX_FLAGS_VULKAN, '+', false),
              (std::vector<std::string>{ "+CDBG", "+BASE", "+CINSTR", "+TL", "+CMEM", "+CMAR", "+CBLEND" }));
    EXPECT_EQ(names_of_rows(CCTX_FLAGS_FULL, '+', false).size(), 13u);
}

/* Creation and the last release run the rows of the flags, in order and
 * in reverse; only a Vulkan context sets up the kernel's JIT memory. */
TEST_F(cctx_test, creation_and_teardown_run_the_rows_of_the_flags)
{
    for (uint32_t flags : { CCTX_FLAGS_FULL, CCTX_FLAGS_VULKAN }) {
        SCOPED_TRACE(flags);
        step_log.clear();
        uint64_t jit = zuno_sim_request_count(14);
        cctx_context *ctx = cctx_create(flags);
        ASSERT_NE(ctx, nullptr);
        std::vector<std::string> want = names_of_rows(flags, '+', false);
        want.push_back("+executor");
        EXPECT_EQ(step_log, want);
        EXPECT_EQ(zuno_sim_request_count(14) - jit, flags == CCTX_FLAGS_VULKAN ? 1u : 0u);
        EXPECT_EQ(ctx->flags, flags);
        EXPECT_EQ(ctx->ref.count, 1u);
        EXPECT_EQ(cctxp_dump_service_running(), 1);

        cmar_executor *executor = cctx_get_executor(ctx);
        ASSERT_NE(executor, nullptr);
        EXPECT_EQ(cmar_executor_get_context(executor), ctx);
        EXPECT_TRUE(cmar_executor_is_gpu(executor));
        for (uint32_t i = 0; i < CMEM_CHANNEL_COUNT; ++i) {
            ASSERT_EQ(ctx->channels[i], &ctx->channel_histograms[i]);
            EXPECT_STREQ(static_cast<const char *>(ctx->channels[i]->user_data), cmem_channel_table[i].name);
            EXPECT_EQ(ctx->channels[i]->bucket_count, CMEM_HISTOGRAM_BUCKETS);
        }
        EXPECT_EQ(ctx->channels[CMEM_CHANNEL_NONE], nullptr);

        step_log.clear();
        cctx_release(ctx);
        EXPECT_EQ(step_log, names_of_rows(flags, '-', true));
        expect_nothing_left("after the last release");
    }
}

/* A failure at any row unwinds exactly the rows before it that ran, newest
 * first; a failing executor unwinds all of them. Nothing is left behind. */
TEST_F(cctx_test, a_failing_row_unwinds_exactly_the_rows_before_it)
{
    for (uint32_t flags : { CCTX_FLAGS_FULL, CCTX_FLAGS_VULKAN }) {
        for (int row = 0; row <= CCTX_MODULE_STEP_COUNT; ++row) {
            if (row < CCTX_MODULE_STEP_COUNT && !(cctx_module_steps[row].mask & flags))
                continue;
            std::string what = "flags " + std::to_string(flags) + ", failing " +
                               (row < CCTX_MODULE_STEP_COUNT ? cctx_module_steps[row].name : "executor");
            step_log.clear();
            fail_row = row;
            fail_executor = row == CCTX_MODULE_STEP_COUNT;
            EXPECT_EQ(cctx_create(flags), nullptr) << what;

            std::vector<std::string> want, undo;
            for (int i = 0; i < row; ++i)
                if (cctx_module_steps[i].mask & flags) {
                    want.push_back(std::string("+") + cctx_module_steps[i].name);
                    undo.insert(undo.begin(), std::string("-") + cctx_module_steps[i].name);
                }
            want.push_back(row < CCTX_MODULE_STEP_COUNT ? std::string("+") + cctx_module_steps[row].name
                                                        : std::string("+executor"));
            want.insert(want.end(), undo.begin(), undo.end());
            EXPECT_EQ(step_log, want) << what;
            expect_nothing_left(what);
        }
    }
}

TEST_F(cctx_test, a_vulkan_context_needs_the_kernels_jit_memory)
{
    zuno_sim_fail_request(14, 1, 1, ENOMEM);
    EXPECT_EQ(cctx_create(CCTX_FLAGS_VULKAN), nullptr);
    EXPECT_EQ(step_log, (std::vector<std::string>{ "+CDBG", "+BASE", "-CDBG" }));
    expect_nothing_left("after the refused JIT set-up");
    EXPECT_EQ(zuno_sim_request_count(14), 1u);
}

TEST_F(cctx_test, get_or_create_shares_one_singleton_until_the_unload_callback)
{
    cctx_context *a = cctx_get_or_create();
    ASSERT_NE(a, nullptr);
    cctx_context *b = cctx_get_or_create();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->ref.count, 3u) << "the creation reference and the two callers'";
    EXPECT_EQ(std::count(step_log.begin(), step_log.end(), "+CDBG"), 1) << "created once";

    step_log.clear();
    cctx_release(a);
    cctx_release(b);
    EXPECT_EQ(a->ref.count, 1u);
    EXPECT_TRUE(step_log.empty()) << "the singleton outlives its users";
    EXPECT_EQ(cctx_get_or_create(), a) << "and is handed out again";
    cctx_release(a);

    cctx_unload_callback(nullptr);
    EXPECT_EQ(step_log, names_of_rows(CCTX_FLAGS_FULL, '-', true));
    expect_nothing_left("after the unload callback");

    /* A later request makes a new singleton; the unload callback registered
     * for the first finds nothing left to release. */
    cctx_context *c = cctx_get_or_create();
    ASSERT_NE(c, nullptr);
    cctx_release(c);
    cctx_unload_callback(nullptr); /* leaves no singleton to the next test */
}

TEST_F(cctx_test, a_private_context_lives_until_its_last_release)
{
    cctx_context *singleton = cctx_get_or_create();
    cctx_context *ctx = cctx_create_default();
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(ctx, singleton);
    EXPECT_EQ(ctx->flags, CCTX_FLAGS_FULL);
    cctx_retain(ctx);
    cctx_retain(ctx);
    step_log.clear();
    cctx_release(ctx);
    cctx_release(ctx);
    EXPECT_TRUE(step_log.empty());
    cctx_release(ctx);
    EXPECT_EQ(step_log, names_of_rows(CCTX_FLAGS_FULL, '-', true));
    cctx_release(nullptr); /* does nothing */
    EXPECT_EQ(cctxp_dump_service_running(), 1) << "the singleton still holds the dump service";
    cctx_release(singleton);
    cctx_unload_callback(nullptr); /* leaves no singleton to the next test */
}

/* Two contexts, each taking its reference on the dump service: the service
 * stops when the second goes, whichever goes last. */
TEST_F(cctx_test, the_dump_service_lives_exactly_as_long_as_its_contexts)
{
    for (bool first_goes_first : { true, false }) {
        cctx_context *a = cctx_create(CCTX_FLAGS_FULL);
        cctx_context *b = cctx_create(CCTX_FLAGS_VULKAN);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        /* The thread names itself once it runs. */
        EXPECT_TRUE(cctx_test_eventually([] {
            std::vector<std::string> threads = cctx_test_library_threads();
            return std::count(threads.begin(), threads.end(), "zuno-hist-dump") == 1;
        })) << "one dump thread per process";
        cctx_release(first_goes_first ? a : b);
        EXPECT_EQ(cctxp_dump_service_running(), 1);
        cctx_release(first_goes_first ? b : a);
        expect_nothing_left(first_goes_first ? "a, then b" : "b, then a");
    }
}

/* ---- Step runners ---- */

static std::vector<int> runner_log;
static int runner_fail = -1;
static int runner_result = 1;
template <int N> static int runner_init(cctx_context *)
{
    runner_log.push_back(N);
    return N == runner_fail ? 0 : runner_result;
}
template <int N> static void runner_term(cctx_context *)
{
    runner_log.push_back(-N - 1);
}

TEST(cctx, step_runners_unwind_a_failure_and_run_terms_in_reverse)
{
    static const cctx_step steps[] = {
        { runner_init<0>, runner_term<0> }, { runner_init<1>, runner_term<1> },
        { runner_init<2>, runner_term<2> }, { runner_init<3>, runner_term<3> },
    };
    struct failing_case { int fail; std::vector<int> log; };
    static const failing_case cases[] = {
        { 0, { 0 } },
        { 1, { 0, 1, -1 } },
        { 3, { 0, 1, 2, 3, -3, -2, -1 } },
    };
    for (const failing_case &c : cases) {
        runner_log.clear();
        runner_fail = c.fail;
        EXPECT_EQ(cctx_run_init_steps(nullptr, steps, 4), 0) << c.fail;
        EXPECT_EQ(runner_log, c.log) << c.fail;
    }
    runner_fail = -1;
    runner_result = 7;
    runner_log.clear();
    EXPECT_EQ(cctx_run_init_steps(nullptr, steps, 4), 7) << "the last init's value";
    EXPECT_EQ(cctx_run_init_steps(nullptr, steps, 0), 1) << "an empty table succeeds";
    runner_log.clear();
    cctx_run_term_steps(nullptr, steps, 4);
    EXPECT_EQ(runner_log, (std::vector<int>{ -4, -3, -2, -1 }));
}
