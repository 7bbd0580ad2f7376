/* What the frame module's tests share: a common-context record with the
 * steps the frame module stands on (base context over the simulated device,
 * memory, command marshalling, the GPU job executor as default executor)
 * and the frame module's own rows. */
#ifndef ZUNO_CFRAME_TEST_UTIL_H
#define ZUNO_CFRAME_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "cframe/src/zuno_cframe_priv.h"
#include "common_context/zuno_cctx.h"
#include "platform/sim/zuno_sim.h"

/* Polls `cond` every 2 ms for up to `seconds`. */
template <typename F> static inline bool cframe_test_poll(F cond, int seconds = 20)
{
    for (int i = 0; i < seconds * 500; ++i) {
        if (cond())
            return true;
        struct timespec ts = { 0, 2 * 1000 * 1000 };
        nanosleep(&ts, nullptr);
    }
    return cond();
}

static inline int64_t cframe_test_channel_bytes(cctx_context *ctx, uint32_t channel)
{
    int64_t sum = 0;
    for (const cmem_histogram_bucket &b : ctx->channel_histograms[channel].buckets)
        sum += __atomic_load_n(&b.bytes, __ATOMIC_SEQ_CST);
    return sum;
}

/* A reference-counted test object that counts its destruction. */
struct cframe_test_object {
    cutils_refcount ref;
    int *destroyed;
};
void cframe_test_object_init(cframe_test_object *object, int *destroyed);

class cframe_test : public ::testing::Test {
public:
    cctx_context *ctx = nullptr;

    void SetUp() override;
    void TearDown() override;
    /* Base, memory and command marshalling; the frame rows only with
     * `with_frame`. Null on failure. */
    cctx_context *make_context(uint32_t flags, bool with_frame);
    void destroy_context(cctx_context *c, bool with_frame);
};

#endif
