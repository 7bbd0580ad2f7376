/* What the command-marshalling tests share: a common-context record with just
 * the steps command marshalling stands on (base context over the simulated
 * device, memory channels and the memory step), executors for tests, and a
 * seam that records every submitted atom. */
#ifndef ZUNO_CMAR_TEST_UTIL_H
#define ZUNO_CMAR_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/zuno_base_platform.h"
#include "cmar/src/zuno_cmar_priv.h"
#include "common_context/zuno_cctx.h"
#include "platform/sim/zuno_sim.h"
#include "tests/zuno_test_wait.h"

/* Every atom submitted through the seam, in order. */
struct cmar_test_atoms {
    std::mutex mutex;
    std::vector<base_jd_atom> atoms;
    std::vector<uint32_t> batch_sizes;
};
cmar_test_atoms &cmar_test_recorded(void);

/* A CPU executor for tests: completes every ready command with `status`
 * and records its payload (an integer id). With `hold_first` set, its first
 * call leaves the command in the list and asks to be called again. */
struct cmar_test_executor {
    cmar_executor *executor = nullptr;
    std::mutex mutex;
    std::vector<intptr_t> order;
    std::vector<uint64_t> call_ms;
    std::atomic<int> calls{ 0 };
    std::atomic<int> hold_first{ 0 };
    std::atomic<int32_t> status{ 0 };
};
cmar_executor *cmar_test_executor_create(cctx_context *ctx, cmar_test_executor *state);

/* The fixture: one context, 4 configured cores, chain checking on. */
class cmar_test : public ::testing::Test {
public:
    cctx_context *ctx = nullptr;
    static std::atomic<long> cores;
    static std::atomic<int> sched_result;
    static long cores_value() { return cores; }
    static int sched_value() { return sched_result; }
    osup_system_hooks hooks = {};
    base_platform_ops ops = {};

    void SetUp() override;
    void TearDown() override;
    /* A common-context record with the base context and the memory step;
     * with `with_cmar`, command marshalling too (null on failure). */
    cctx_context *make_context(bool with_cmar = true);
    void destroy_context(cctx_context *c, bool with_cmar = true);

    /* A GPU command without work (an ordering atom) on `queue`. */
    int enqueue_gpu(cmar_queue *queue, cmar_executor *gpu, cmar_job_payload *payload,
                    const cmar_dependency_list *deps, cmar_event **out);
};

#endif
